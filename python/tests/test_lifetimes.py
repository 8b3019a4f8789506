"""Each class releases its handle once when its object goes away: thousands
of objects made and dropped leave no handle behind and memory flat. Runs in a
child process with a helper preloaded that counts the handles libvorn hands
out and takes back."""
import json
import pathlib
import subprocess
import sys
import textwrap

import vorn

KINDS = ["CompiledOp", "CompiledMil", "Graph", "CompiledGraph"]  # the helper's order

CHILD = textwrap.dedent("""
    import ctypes, gc, json, os, sys
    import numpy as np
    import vorn

    counter = ctypes.CDLL(sys.argv[1])
    page = os.sysconf("SC_PAGE_SIZE")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    relu = '''program(1.3)
    {
        func main<ios18>(tensor<fp16, [1, 16, 1, 16]> x) {
            tensor<fp16, [1, 16, 1, 16]> y = relu(x=x)[name=string("y")];
        } -> (y);
    }
    '''
    x = np.ones(256, np.float16)

    def graph():
        g = vorn.Graph()
        t = g.add_input("x", [1, 16, 1, 16])
        g.mark_output(g.add_op(vorn.RELU, [t], [1, 16, 1, 16]))
        return g

    built = graph()

    def compiled_op():
        vorn.compile(vorn.GELU, [1, 16, 1, 16]).execute(x, [1, 16, 1, 16])
        vorn.compile_batch([(vorn.SILU, [1, 16, 1, 16], None), (vorn.CAST, [1, 16, 1, 16], None)])

    def compiled_mil():
        vorn.compile_mil(relu).run([x], [256])

    def compiled_graph():
        built.compile()(x)

    report = {}
    for name, make, count in [("CompiledOp", compiled_op, 3000), ("CompiledMil", compiled_mil, 1500),
                              ("Graph", graph, 3000), ("CompiledGraph", compiled_graph, 1500)]:
        for _ in range(count // 10):  # caches, pools and arenas reach their size
            make()
        gc.collect()
        before = rss()
        for _ in range(count):
            make()
        gc.collect()
        report[name] = {"growth": rss() - before}
    del built
    gc.collect()
    for kind, name in enumerate(%r):
        report[name].update(created=counter.vorn_test_handles_created(kind),
                            live=counter.vorn_test_handles_live(kind),
                            unknown=counter.vorn_test_unknown_releases(kind))
    print(json.dumps(report))
""" % KINDS)


def test_objects_release_their_handles_once_and_memory_stays_flat(tmp_path):
    helper = pathlib.Path(vorn.__file__).parent / "tests" / "libvorn_handle_counter.so"
    assert helper.is_file(), f"{helper} is built with the module"
    env = {"PYTHONPATH": str(pathlib.Path(vorn.__file__).parent), "LD_PRELOAD": str(helper),
           "TMPDIR": str(tmp_path)}  # where the compiled programs' directories go
    run = subprocess.run([sys.executable, "-c", CHILD, str(helper)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    report = json.loads(run.stdout)
    for name in KINDS:
        r = report[name]
        assert r["created"] >= 1500, (name, r)
        assert r["live"] == 0 and r["unknown"] == 0, (name, r)
        assert r["growth"] < 32 << 20, (name, r)  # generous: a leak of each object would pass it
