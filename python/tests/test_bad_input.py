"""Bad input through every entry point of the module: each raises a clear
exception (or, for arrays of another dtype or layout, is converted and gives
the right result); nothing crashes and no handle is left behind."""
import gc

import numpy as np
import pytest

import vorn

PROGRAM = """program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 1, 1, 64]> x, tensor<fp16, [1, 1, 1, 64]> y) {
        tensor<fp16, [1, 1, 1, 64]> z = add(x=x, y=y)[name=string("z")];
    } -> (z);
}
"""

S = (1, 8, 1, 32)


@pytest.fixture(scope="module")
def silu():
    return vorn.compile(vorn.SILU, S)


@pytest.fixture(scope="module")
def two_inputs():
    return vorn.compile_mil(PROGRAM)


@pytest.fixture(scope="module")
def relu_graph():
    g = vorn.Graph()
    x = g.add_input("x", S)
    g.mark_output(g.add_op(vorn.RELU, [x], S), "y")
    return g.compile()


def half(n, seed=1):
    return np.random.default_rng(seed).uniform(-2, 2, n).astype(np.float16)


def matmul_node(weights):
    g = vorn.Graph()
    x = g.add_input("x", S)
    return g.add_op(vorn.MATMUL, [x], (1, 16, 1, 32), weights=weights)


def pwl_node(x_min, x_max):
    g = vorn.Graph()
    x = g.add_input("x", S)
    return g.add_pwl_activation(x, S, x_min, x_max, np.linspace(0, 1, 8))


# (entry, what, call(silu, mil, graph), exception, part of the message)
CASES = [
    ("compile", "op code -1", lambda *_: vorn.compile(-1, S), RuntimeError, "op -1 not supported"),
    ("compile", "op code 2**31", lambda *_: vorn.compile(2**31, S), TypeError, ""),
    ("compile", "three dims", lambda *_: vorn.compile(vorn.SILU, (1, 8, 32)), ValueError, ""),
    ("compile", "C*S overflows", lambda *_: vorn.compile(vorn.SILU, (1, 65536, 1, 65536)), RuntimeError, "C must be in"),
    ("compile", "dims past int32", lambda *_: vorn.compile(vorn.SILU, (1, 8, 1, 2**40)), TypeError, ""),
    ("compile", "shape of strings", lambda *_: vorn.compile(vorn.SILU, ("a", 8, 1, 32)), TypeError, ""),
    ("compile", "weights of the wrong length", lambda *_: vorn.compile(vorn.MATMUL, S, np.ones(7, np.float16)), RuntimeError, "blob holds"),
    ("compile", "weights of strings", lambda *_: vorn.compile(vorn.MATMUL, S, np.array(["a"] * 64)), ValueError, ""),
    ("CompiledOp.execute", "too few values", lambda op, *_: op.execute(half(100), S), ValueError, ""),
    ("CompiledOp.execute", "shape of another size", lambda op, *_: op.execute(half(256), (1, 8, 1, 64)), ValueError, ""),
    ("CompiledOp.execute", "None", lambda op, *_: op.execute(None, S), TypeError, ""),
    ("CompiledOp.execute2", "one-input op", lambda op, *_: op.execute2(half(256), half(256), S), RuntimeError, "takes 1 inputs, got 2"),
    ("matmul", "3-D A", lambda *_: vorn.matmul(np.ones((2, 2, 2), np.float16), np.ones((2, 2), np.float16)), ValueError, "A: expected 2-D array, got ndim=3"),
    ("matmul", "inner sizes differ", lambda *_: vorn.matmul(np.ones((8, 8), np.float16), np.ones((16, 8), np.float16)), ValueError, "A.shape[1] must equal B.shape[0]"),
    ("matmul", "a list", lambda *_: vorn.matmul([[1.0]], np.ones((1, 1), np.float16)), TypeError, ""),
    ("matmul", "empty", lambda *_: vorn.matmul(np.ones((0, 8), np.float16), np.ones((8, 8), np.float16)), RuntimeError, "invalid arguments"),
    ("compile_mil", "malformed MIL", lambda *_: vorn.compile_mil("program(1.3)\n{ func main<ios18>("), RuntimeError, "model.mil:"),
    ("compile_mil", "NUL in the text", lambda *_: vorn.compile_mil("program\x00(1.3)"), ValueError, "mil_text holds a NUL character at offset 7"),
    ("compile_mil", "NUL after a whole program", lambda *_: vorn.compile_mil(PROGRAM + "\x00 ignored"), ValueError, "NUL character at offset"),
    ("compile_mil_with_weights", "NUL in the text", lambda *_: vorn.compile_mil_with_weights(PROGRAM + "\x00", {}), ValueError, "NUL character"),
    ("compile_mil_with_weights", "name with ..", lambda *_: vorn.compile_mil_with_weights(PROGRAM, {"../x.bin": np.ones(4, np.float16)}), RuntimeError, "invalid weight file name '../x.bin'"),
    ("compile_mil_with_weights", "absolute name", lambda *_: vorn.compile_mil_with_weights(PROGRAM, {"/etc/x.bin": np.ones(4, np.float16)}), RuntimeError, "invalid weight file name"),
    ("compile_mil_with_weights", "empty name", lambda *_: vorn.compile_mil_with_weights(PROGRAM, {"": np.ones(4, np.float16)}), RuntimeError, "invalid weight file name"),
    ("CompiledMil.run", "short input", lambda _, mil, __: mil.run([half(32), half(64)], [64]), RuntimeError, "input 0 has 64 bytes (32 fp16 values), the program reads 128 bytes (64 fp16 values)"),
    ("CompiledMil.run", "long output", lambda _, mil, __: mil.run([half(64), half(64)], [65]), RuntimeError, "output 0 has 130 bytes (65 fp16 values), the program writes 128 bytes (64 fp16 values)"),
    ("CompiledMil.run", "negative output size", lambda _, mil, __: mil.run([half(64), half(64)], [-1]), TypeError, ""),
    ("Graph.add_input", "C*S overflows", lambda *_: vorn.Graph().add_input("x", (1, 65536, 1, 65536)), ValueError, "C must be in"),
    ("Graph.add_op", "input id out of range", lambda *_: vorn.Graph().add_op(vorn.RELU, [4000000000], S), ValueError, "out of range"),
    ("Graph.add_op", "negative input id", lambda *_: vorn.Graph().add_op(vorn.RELU, [-1], S), (TypeError, ValueError), ""),
    ("Graph.add_op", "MATMUL weights as (out, in)", lambda *_: matmul_node(np.ones((16, 8), np.float16)), ValueError, "MATMUL weights have shape (16, 8), expected (C_in, C_out) = (8, 16)"),
    ("Graph.add_op", "MATMUL weights of another 2-D shape", lambda *_: matmul_node(np.ones((32, 4), np.float16)), ValueError, "expected (C_in, C_out) = (8, 16)"),
    ("Graph.add_pwl_activation", "x_min above x_max", lambda *_: pwl_node(1.0, -1.0), ValueError, "x_min (1) must be below x_max (-1), both finite"),
    ("Graph.add_pwl_activation", "NaN bound", lambda *_: pwl_node(float("nan"), 1.0), ValueError, "x_min (nan) must be below x_max (1), both finite"),
    ("Graph.mark_output", "id out of range", lambda *_: vorn.Graph().mark_output(5), ValueError, "out of range"),
    ("Graph.compile", "empty graph", lambda *_: vorn.Graph().compile(), RuntimeError, "compilation failed"),
    ("set_backend", "unknown name", lambda *_: vorn.set_backend("gpu"), ValueError, "set_backend: unknown backend 'gpu', use 'ane', 'cpu', or None"),
    ("set_backend", "upper case", lambda *_: vorn.set_backend("CPU"), ValueError, "unknown backend 'CPU'"),
    ("set_backend", "a number", lambda *_: vorn.set_backend(1), TypeError, "set_backend: expected 'ane', 'cpu' or None, got int"),
    ("CompiledGraph", "None", lambda _, __, g: g(None), TypeError, "got None"),
    ("CompiledGraph", "None among the inputs", lambda _, __, g: g([None]), TypeError, "got None"),
    ("probe", "None as an input", lambda *_: vorn.probe("relu", {"x": None}), TypeError, "got None"),
    ("matmul", "None", lambda *_: vorn.matmul(None, np.ones((1, 1), np.float16)), TypeError, ""),
    ("CompiledGraph", "input of another size", lambda _, __, g: g(half(100)), ValueError, ""),
    ("CompiledGraph", "two inputs for one", lambda _, __, g: g([half(256), half(256)]), ValueError, ""),
]


@pytest.mark.parametrize("entry, what, call, exception, message", CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in CASES])
def test_bad_input_raises(silu, two_inputs, relu_graph, entry, what, call, exception, message):
    with pytest.raises(exception) as raised:
        call(silu, two_inputs, relu_graph)
    assert message in str(raised.value)


# Arrays of another dtype or layout are converted: the result is that of the
# float16 C-ordered array.
LAYOUTS = [
    ("float64", lambda a: a.astype(np.float64)),
    ("int32", lambda a: np.round(a).astype(np.int32)),
    ("Fortran order", lambda a: np.asfortranarray(a.reshape(8, 32))),
    ("every other element", lambda a: np.repeat(a, 2)[::2]),
    ("transposed view", lambda a: a.reshape(32, 8).T.copy().T),
    # Float16 arrays that are not taken as they are, and one that is.
    ("byte-swapped float16", lambda a: a.astype(">f2")),
    ("float16 subclass", lambda a: a.view(np.recarray)),
    ("float16 at an odd address", lambda a: np.frombuffer(b"\0" + a.tobytes(), np.float16, offset=1)),
    ("read-only float16", lambda a: np.frombuffer(a.tobytes(), np.float16)),
]


@pytest.mark.parametrize("what, convert", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_other_dtypes_and_layouts_are_converted(silu, what, convert):
    x = half(256, seed=7)
    given = convert(x)
    expected_in = np.ascontiguousarray(np.asarray(given, dtype=np.float16)).reshape(-1).astype(np.float64)
    got = silu.execute(given, S).astype(np.float64).reshape(-1)
    reference = expected_in / (1 + np.exp(-expected_in))
    np.testing.assert_allclose(got, reference, rtol=2e-3, atol=2e-3)


def test_objects_dropped_twice_and_after_their_source():
    g = vorn.Graph()
    x = g.add_input("x", S)
    g.mark_output(g.add_op(vorn.TANH, [x], S), "y")
    compiled = g.compile()
    del g
    gc.collect()
    x = half(256, seed=3)
    np.testing.assert_allclose(compiled(x).astype(np.float64).reshape(-1), np.tanh(x.astype(np.float64)),
                               rtol=2e-3, atol=2e-3)
    alias = compiled
    del compiled
    del alias
    gc.collect()
    op = vorn.compile(vorn.SILU, S)
    ops = [op, op, op]
    del op
    ops.clear()
    gc.collect()
