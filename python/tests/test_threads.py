"""Calls that compile or execute give up the interpreter lock, so Python
threads run while the engine works, and threads running different programs
(or one compiled graph) at once all get their own right results."""
import sys
import threading

import numpy as np
import pytest

import vorn
from references import assert_close, gelu

rng = np.random.default_rng(17)
C, S = 4096, 4096  # large enough that a call lasts well over the time a thread switch takes


def _graph(channels, seq, weights):
    g = vorn.Graph()
    x = g.add_input("x", [1, channels, 1, seq])
    g.mark_output(g.add_op(vorn.MATMUL, [x], [1, weights.shape[1], 1, seq], weights=weights))
    return g


@pytest.fixture(scope="module")
def long_calls():
    x = rng.standard_normal(C * S).astype(np.float16)
    op = vorn.compile(vorn.GELU, [1, C, 1, S])
    mil = vorn.compile_mil(f"""program(1.3)
{{
    func main<ios18>(tensor<fp16, [1, {C}, 1, {S}]> x) {{
        tensor<fp16, [1, {C}, 1, {S}]> y = tanh(x=x)[name=string("y")];
    }} -> (y);
}}
""")
    w = rng.standard_normal((1024, 1024)).astype(np.float16)
    cg = _graph(1024, 1024, w).compile()
    square = rng.standard_normal((1024, 1024)).astype(np.float16)
    return {
        "execute": lambda: op.execute(x, [1, C, 1, S]),
        "mil run": lambda: mil.run([x], [C * S]),
        "graph call": lambda: cg(square),
        "matmul": lambda: vorn.matmul(square, square),
        "graph compile": lambda: _graph(1024, 1024, w).compile(),
    }


@pytest.mark.parametrize("name", ["execute", "mil run", "graph call", "matmul", "graph compile"])
def test_the_interpreter_runs_while_a_call_works(long_calls, name):
    call = long_calls[name]
    started = threading.Event()
    state = {"done": False}

    def worker():
        started.set()
        call()
        state["done"] = True

    # With a switch interval this long the worker keeps the interpreter lock
    # unless the call itself gives it up; only then can this thread look.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        ran_during_call = not state["done"]
        t.join()
    finally:
        sys.setswitchinterval(previous)
    assert ran_during_call, f"{name} held the interpreter lock for the whole call"


def test_threads_running_programs_at_once_get_their_own_results():
    x = rng.standard_normal((128, 256)).astype(np.float16)
    w = (0.1 * rng.standard_normal((256, 64))).astype(np.float16)
    xi = rng.standard_normal((256, 128)).astype(np.float16)
    op = vorn.compile(vorn.GELU, [1, 128, 1, 256])
    cg = _graph(256, 128, w).compile()
    mil = vorn.compile_mil("""program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 1, 1, 1024]> a, tensor<fp16, [1, 1, 1, 1024]> b) {
        tensor<fp16, [1, 1, 1, 1024]> d = sub(x=a, y=b)[name=string("d")];
    } -> (d);
}
""")
    want_op = gelu(x).ravel()
    want_graph = (w.astype(np.float64).T @ xi.astype(np.float64)).ravel()

    def mil_case(k):  # each thread its own data through the one program
        a, b = np.full(1024, k, np.float16), rng.standard_normal(1024).astype(np.float16)
        want = float(k) - b.astype(np.float64)
        return lambda: mil.run([a, b], [1024])[0], lambda y: assert_close(y, want, rtol=2**-10, atol=0)

    # each program from two threads: a compiled op and a raw MIL program run
    # side by side, and the compiled graph takes one call at a time
    cases = [(lambda: op.execute(x, [1, 128, 1, 256]), lambda y: assert_close(y, want_op, rtol=1e-2, atol=2e-3))] * 2
    cases += [(lambda: cg(xi), lambda y: assert_close(y, want_graph, rtol=1e-2, atol=2e-2))] * 2
    cases += [mil_case(1), mil_case(2)]
    barrier = threading.Barrier(len(cases))
    failures = []

    def repeat(run, check):
        barrier.wait()
        try:
            for _ in range(30):
                check(run())
        except Exception as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=repeat, args=case) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
