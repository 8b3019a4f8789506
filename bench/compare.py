#!/usr/bin/python3
"""The same workloads in vorn (graphs and single ops on the software Neural
Engine, fp16) and in NumPy float32 and PyTorch float32 (CPU, the engine's
thread count), checked against float64 and timed in interleaved rounds so
that every side meets the same load on a shared machine:

  (a) MLP block: LAYER_NORM -> MATMUL 768->3072 -> GELU -> MATMUL 3072->768 -> ADD, S = 512
  (b) attention scores: MATMUL 64->512 -> SOFTMAX over 512 channels, S = 512
  (c) ten elementwise activations in a chain on [1, 1024, 1, 4096]
  (d) vorn.matmul 512x2048 @ 2048x2048 (fp16 in and out, conversions included)
  (e) MATMUL 4096->4096 and 4096->11008 on S = 16 (decoding shape), routed by the graph compiler
  (f) layer norm over 768 channels on S = 2048; PyTorch also on its own [S, C] layout
  (g) per call of a compiled [1, 16, 1, 16] GELU: C API (bench_compare_call) and Python
For (e), bench_compare_call also times the same products compiled through
MilBackend instead of the routed client connection (rows "C++ ...").

Every case runs twice: in the environment as the machine starts, and with
OpenBLAS's own kernel choice (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for
that command only). Prints medians of wall time and of the CPU time of all the
process's threads, the ratios to the faster peer, and the targets.

Usage: bench/compare [case letters, e.g. ad]   (PYTHONPATH=build/python)
"""
import ctypes
import json
import os
import re
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
CALL_BENCH = os.path.join(BUILD, "bench", "bench_compare_call")
OPENBLAS_SETTINGS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
THREADS = 2  # the engine's worker count on these machines; PyTorch gets the same
TOLERANCE = 1e-2  # max |y - float64| / max |float64|: a few fp16 roundings


# ---------------------------------------------------------------- timing


def interleaved(fns, min_seconds=3.0, min_rounds=7, repeat=1):
    """Runs every contender once per round (each `repeat` times in a row), so
    that all meet the same load; returns per contender the median wall time
    and the median CPU time of all threads of the process, in ms per call."""
    for fn in fns:
        fn()
    walls = [[] for _ in fns]
    cpus = [[] for _ in fns]
    start = time.perf_counter()
    rounds = 0
    while rounds < min_rounds or time.perf_counter() - start < min_seconds:
        for i, fn in enumerate(fns):
            t0, c0 = time.perf_counter(), time.process_time()
            for _ in range(repeat):
                fn()
            walls[i].append((time.perf_counter() - t0) / repeat)
            cpus[i].append((time.process_time() - c0) / repeat)
        rounds += 1
    med = lambda v: sorted(v)[len(v) // 2] * 1e3
    return [(med(w), med(c)) for w, c in zip(walls, cpus)]


def rel_error(y, ref):
    y = np.asarray(y, dtype=np.float64).reshape(ref.shape)
    return float(np.abs(y - ref).max() / max(np.abs(ref).max(), 1e-30))


def openblas_core():
    # The OpenBLAS that NumPy loaded names the kernel set it runs.
    for path in sorted(set(re.findall(r"/\S*openblas\S*\.so\S*", open("/proc/self/maps").read()))):
        try:
            lib = ctypes.CDLL(path)
            lib.openblas_get_corename.restype = ctypes.c_char_p
            return lib.openblas_get_corename().decode()
        except (OSError, AttributeError):
            continue
    return "unknown"


# ---------------------------------------------------------------- float64 references


def gelu64(x):
    return 0.5 * x * (1 + np.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def layer_norm64(x, gamma, beta, eps=1e-5):  # over axis 0 of [C, S]
    c = x - x.mean(axis=0, keepdims=True)
    return c / np.sqrt((c * c).mean(axis=0, keepdims=True) + eps) * gamma[:, None] + beta[:, None]


def softmax64(x):  # over axis 0
    e = np.exp(x - x.max(axis=0, keepdims=True))
    return e / e.sum(axis=0, keepdims=True)


def f64(a):
    return np.asarray(a, dtype=np.float64)


# ---------------------------------------------------------------- float32 peers


def np_gelu(h):
    # In place where NumPy allows, so that the peer is not slowed by temporaries.
    t = h * h
    t *= h
    t *= 0.044715
    t += h
    t *= 0.7978845608
    np.tanh(t, out=t)
    t += 1
    t *= h
    t *= 0.5
    return t


def np_sigmoid(x):
    t = np.negative(x)
    np.exp(t, out=t)
    t += 1
    np.reciprocal(t, out=t)
    return t


def np_layer_norm(x, g, b, eps=1e-5):  # over axis 0 of [C, S]
    mean = x.mean(axis=0, keepdims=True)
    c = x - mean
    var = np.einsum("ij,ij->j", c, c)[None, :] / x.shape[0]
    c *= 1 / np.sqrt(var + eps)
    c *= g
    c += b
    return c


def np_softmax(x):  # over axis 0, in place
    x -= x.max(axis=0, keepdims=True)
    np.exp(x, out=x)
    x /= x.sum(axis=0, keepdims=True)
    return x


# ---------------------------------------------------------------- cases


def graph_single(vorn, op, c_in, c_out, s, weights=None):
    g = vorn.Graph()
    x = g.add_input("x", [1, c_in, 1, s])
    g.mark_output(g.add_op(op, [x], [1, c_out, 1, s], weights=weights), "y")
    return g.compile()


def case_a(vorn, torch, rng):
    C, H, S = 768, 3072, 512
    x = rng.uniform(-1, 1, (C, S)).astype(np.float16)
    gamma = rng.uniform(0.5, 1.5, C).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, C).astype(np.float16)
    w1 = rng.uniform(-np.sqrt(3 / C), np.sqrt(3 / C), (C, H)).astype(np.float16)  # IC x OC
    w2 = rng.uniform(-np.sqrt(3 / H), np.sqrt(3 / H), (H, C)).astype(np.float16)
    g = vorn.Graph()
    t = g.add_input("x", [1, C, 1, S])
    ln = g.add_op(vorn.LAYER_NORM, [t], [1, C, 1, S], weights=np.concatenate([gamma, beta]))
    up = g.add_op(vorn.MATMUL, [ln], [1, H, 1, S], weights=w1)
    act = g.add_op(vorn.GELU, [up], [1, H, 1, S])
    down = g.add_op(vorn.MATMUL, [act], [1, C, 1, S], weights=w2)
    g.mark_output(g.add_op(vorn.ADD, [down, t], [1, C, 1, S]), "y")
    cg = g.compile()
    x4 = x.reshape(1, C, 1, S)

    x32, g32, b32 = x.astype(np.float32), gamma.astype(np.float32)[:, None], beta.astype(np.float32)[:, None]
    w1t, w2t = np.ascontiguousarray(w1.T, dtype=np.float32), np.ascontiguousarray(w2.T, dtype=np.float32)

    def numpy_run():
        h = np_gelu(w1t @ np_layer_norm(x32, g32, b32))
        y = w2t @ h
        y += x32
        return y

    sides = {"vorn": lambda: cg(x4), "NumPy": numpy_run}
    if torch:
        f = torch.nn.functional
        xt, w1tt, w2tt = torch.from_numpy(x32), torch.from_numpy(w1t), torch.from_numpy(w2t)
        gt, bt = torch.from_numpy(gamma.astype(np.float32)), torch.from_numpy(beta.astype(np.float32))

        def torch_run():
            with torch.no_grad():
                n = f.layer_norm(xt.t(), (C,), gt, bt, 1e-5).t()
                return torch.addmm(xt, w2tt, f.gelu(w1tt @ n, approximate="tanh"))

        sides["PyTorch"] = torch_run
    ref = f64(w2.T) @ gelu64(f64(w1.T) @ layer_norm64(f64(x), f64(gamma), f64(beta))) + f64(x)
    return sides, ref, None


def case_b(vorn, torch, rng):
    D, S = 64, 512
    q = rng.uniform(-1, 1, (D, S)).astype(np.float16)
    k = (rng.uniform(-1, 1, (D, S)) / np.sqrt(D)).astype(np.float16)  # IC x OC: the keys, scaled
    g = vorn.Graph()
    t = g.add_input("q", [1, D, 1, S])
    sc = g.add_op(vorn.MATMUL, [t], [1, S, 1, S], weights=k)
    g.mark_output(g.add_op(vorn.SOFTMAX, [sc], [1, S, 1, S]), "p")
    cg = g.compile()
    q4 = q.reshape(1, D, 1, S)
    q32, kt32 = q.astype(np.float32), np.ascontiguousarray(k.T, dtype=np.float32)
    sides = {"vorn": lambda: cg(q4), "NumPy": lambda: np_softmax(kt32 @ q32)}
    if torch:
        qt, ktt = torch.from_numpy(q32), torch.from_numpy(kt32)

        def torch_run():
            with torch.no_grad():
                return torch.softmax(ktt @ qt, dim=0)

        sides["PyTorch"] = torch_run
    return sides, softmax64(f64(k.T) @ f64(q)), None


CHAIN = ("GELU", "TANH", "SILU", "SIGMOID", "RELU", "GELU", "TANH", "SILU", "SIGMOID", "RELU")


def case_c(vorn, torch, rng):
    C, S = 1024, 4096
    x = rng.uniform(-3, 3, (C, S)).astype(np.float16)
    g = vorn.Graph()
    t = g.add_input("x", [1, C, 1, S])
    for name in CHAIN:
        t = g.add_op(getattr(vorn, name), [t], [1, C, 1, S])
    g.mark_output(t, "y")
    cg = g.compile()
    x4 = x.reshape(1, C, 1, S)
    x32 = x.astype(np.float32)

    def numpy_run():
        t = x32
        for name in CHAIN:
            if name == "GELU":
                t = np_gelu(t)
            elif name == "TANH":
                t = np.tanh(t)
            elif name == "SIGMOID":
                t = np_sigmoid(t)
            elif name == "SILU":
                t = np_sigmoid(t) * t
            else:
                t = np.maximum(t, 0)
        return t

    sides = {"vorn": lambda: cg(x4), "NumPy": numpy_run}
    if torch:
        f = torch.nn.functional
        ops = {"GELU": lambda v: f.gelu(v, approximate="tanh"), "TANH": torch.tanh, "SILU": f.silu,
               "SIGMOID": torch.sigmoid, "RELU": torch.relu}
        xt = torch.from_numpy(x32)

        def torch_run():
            with torch.no_grad():
                t = xt
                for name in CHAIN:
                    t = ops[name](t)
                return t

        sides["PyTorch"] = torch_run
    ref = f64(x)
    for name in CHAIN:
        ref = {"GELU": gelu64, "TANH": np.tanh, "SILU": lambda v: v / (1 + np.exp(-v)),
               "SIGMOID": lambda v: 1 / (1 + np.exp(-v)), "RELU": lambda v: np.maximum(v, 0)}[name](ref)
    return sides, ref, None


def case_d(vorn, torch, rng):
    M, K, N = 512, 2048, 2048
    a = rng.uniform(-1, 1, (M, K)).astype(np.float16)
    b = rng.uniform(-1, 1, (K, N)).astype(np.float16)
    a32, b32 = a.astype(np.float32), b.astype(np.float32)
    sides = {"vorn": lambda: vorn.matmul(a, b), "NumPy": lambda: a32 @ b32}
    if torch:
        at, bt = torch.from_numpy(a32), torch.from_numpy(b32)
        sides["PyTorch"] = lambda: at @ bt
    return sides, f64(a) @ f64(b), 2.0 * M * K * N


def case_e(oc):
    def case(vorn, torch, rng):
        IC, S = 4096, 16
        x = rng.uniform(-1, 1, (IC, S)).astype(np.float16)
        w = rng.uniform(-np.sqrt(3 / IC), np.sqrt(3 / IC), (IC, oc)).astype(np.float16)  # IC x OC
        cg = graph_single(vorn, vorn.MATMUL, IC, oc, S, weights=w)
        x4 = x.reshape(1, IC, 1, S)
        wt32, x32 = np.ascontiguousarray(w.T, dtype=np.float32), x.astype(np.float32)
        sides = {"vorn": lambda: cg(x4), "NumPy": lambda: wt32 @ x32}
        if torch:
            wtt, xt = torch.from_numpy(wt32), torch.from_numpy(x32)
            sides["PyTorch"] = lambda: wtt @ xt
        x64 = f64(x)
        ref = np.concatenate([f64(w[:, o:o + 1024]).T @ x64 for o in range(0, oc, 1024)])
        return sides, ref, 2.0 * IC * oc * S

    return case


def case_f(vorn, torch, rng):
    C, S = 768, 2048
    x = rng.uniform(-1, 1, (C, S)).astype(np.float16)
    gamma = rng.uniform(0.5, 1.5, C).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, C).astype(np.float16)
    cg = graph_single(vorn, vorn.LAYER_NORM, C, C, S, weights=np.concatenate([gamma, beta]))
    x4 = x.reshape(1, C, 1, S)
    x32, g32, b32 = x.astype(np.float32), gamma.astype(np.float32), beta.astype(np.float32)
    sides = {"vorn": lambda: cg(x4), "NumPy": lambda: np_layer_norm(x32, g32[:, None], b32[:, None])}
    if torch:
        f = torch.nn.functional
        xt, gt, bt = torch.from_numpy(x32), torch.from_numpy(g32), torch.from_numpy(b32)
        xsc = torch.from_numpy(np.ascontiguousarray(x32.T))

        def torch_cs():
            with torch.no_grad():
                return f.layer_norm(xt.t(), (C,), gt, bt, 1e-5).t()

        def torch_sc():  # its own layout: [S, C], normalised along the contiguous axis
            with torch.no_grad():
                return f.layer_norm(xsc, (C,), gt, bt, 1e-5).t()  # .t() is a view: no copy timed

        sides["PyTorch"] = torch_cs
        sides["PyTorch [S,C]"] = torch_sc
    return sides, layer_norm64(f64(x), f64(gamma), f64(beta)), None


def case_g(vorn, torch, rng):
    C, S = 16, 16
    x = rng.uniform(-3, 3, (C, S)).astype(np.float16)
    op = vorn.compile(vorn.GELU, [1, C, 1, S])
    cg = graph_single(vorn, vorn.GELU, C, C, S)
    x4 = x.reshape(1, C, 1, S)
    x32 = x.astype(np.float32)
    sides = {"vorn": lambda: op.execute(x4, [1, C, 1, S]), "vorn graph": lambda: cg(x4),
             "NumPy": lambda: np_gelu(x32)}
    if torch:
        f = torch.nn.functional
        xt = torch.from_numpy(x32)
        sides["PyTorch"] = lambda: f.gelu(xt, approximate="tanh")
    return sides, gelu64(f64(x)), None


CASES = {
    "a": ("(a) MLP block, S=512 (Graph)", case_a, "faster than the faster peer"),
    "b": ("(b) attention scores 64x512 + softmax", case_b, "faster than the faster peer"),
    "c": ("(c) 10 activations [1,1024,1,4096]", case_c, "faster than the faster peer"),
    "d": ("(d) vorn.matmul 512x2048x2048", case_d, "<= 1.0x NumPy"),
    "e1": ("(e) MATMUL 4096->4096, S=16", case_e(4096), "<= 0.6x NumPy"),
    "e2": ("(e) MATMUL 4096->11008, S=16", case_e(11008), "<= 0.6x NumPy"),
    "f": ("(f) layer norm 768 ch, S=2048", case_f, "<= PyTorch [S,C]"),
    "g": ("(g) GELU [1,16,1,16] per call, Python", case_g, "< 10 us (Python)"),
}


def worker(selected):
    """Runs in a child process under the environment being measured; prints JSON."""
    import vorn

    try:
        import torch

        torch.set_num_threads(THREADS)
    except ImportError:
        torch = None
    out = {"core": openblas_core(), "numpy": np.__version__, "threads": THREADS,
           "torch": torch.__version__ if torch else None, "cases": {}}
    for key in selected:
        _, build, _ = CASES[key]
        sides, ref, flops = build(vorn, torch, np.random.default_rng(0))
        names = list(sides)
        errors = {n: rel_error(sides[n](), ref) for n in names}
        small = key == "g"
        times = interleaved([sides[n] for n in names], min_seconds=2.0 if small else 4.0,
                            min_rounds=25 if small else 7, repeat=2000 if small else 1)
        out["cases"][key] = {"times": dict(zip(names, times)), "errors": errors, "flops": flops}
        del sides
    print(json.dumps(out))


# ---------------------------------------------------------------- driver


def c_api_call(env, selected):
    """From bench_compare_call: per-call wall and CPU time of the compiled GELU
    through the C API, in us; the (e) products on the routed backend and on
    the MIL path, in ms."""
    wanted = (["GeluCall"] if "g" in selected else []) + (["DecodeProjection/[0-9]+/1"] if "e1" in selected else [])
    if not wanted:
        return {}
    filters = ["--benchmark_filter=" + "|".join(wanted)]
    if not os.path.exists(CALL_BENCH):
        subprocess.run([os.path.join(ROOT, "scripts", "build")], check=True,
                       env=dict(os.environ, BUILD_DIR=BUILD, BUILD_TARGETS="bench_compare_call"))
    out = subprocess.run([CALL_BENCH, "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_min_time=0.3", "--benchmark_report_aggregates_only=true"] + filters,
                         check=True, capture_output=True, text=True, env=env).stdout
    result = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        times = (run["real_time"] * scale, run["cpu_time"] * scale)
        if "GeluCallOp" in run["name"]:
            result["C API op"] = times
        elif "GeluCallGraph" in run["name"]:
            result["C API graph"] = times
        elif "DecodeProjection" in run["name"]:  # .../<oc>/<0 routed, 1 MIL>/...
            oc, mil = run["name"].split("/")[1:3]
            key = ("e1" if oc == "4096" else "e2", "C++ MIL path" if mil == "1" else "C++ routed")
            result[key] = (times[0] / 1e3, times[1] / 1e3)  # ms, as case (e) prints
    return result


def target_met(key, t, col):
    ours = t["vorn"][col]
    peers = {n: v[col] for n, v in t.items() if not n.startswith("vorn")}
    if key in "abc":
        return ours < min(peers.values())
    if key == "d":
        return ours <= peers["NumPy"]
    if key.startswith("e"):
        return ours <= 0.6 * peers["NumPy"]
    if key == "f":
        return ours <= peers.get("PyTorch [S,C]", float("inf"))
    return ours * 1e3 < 10


def report(title, result, c_api):
    print(f"== {title}")
    print(f"   OpenBLAS kernels: {result['core']}; NumPy {result['numpy']}, PyTorch {result['torch']} "
          f"({result['threads']} threads); {os.cpu_count()} cores, shared (figures under load)")
    print(f"   {'case':40} {'side':14} {'wall ms':>9} {'CPU ms':>9} {'GFLOPS':>7} {'rel.err':>8}  "
          f"{'vorn/side wall':>14} {'CPU':>6}")
    for key, case in result["cases"].items():
        label, _, target = CASES[key]
        t, errors = case["times"], case["errors"]
        ours = t["vorn"]
        unit = 1e3 if key == "g" else 1.0  # (g) in microseconds
        for i, (name, (wall, cpu)) in enumerate(t.items()):
            gf = f"{case['flops'] / wall / 1e6:7.1f}" if case["flops"] else ""
            err = errors[name]
            flag = "" if err <= TOLERANCE else " TOL!"
            ratio = "" if name.startswith("vorn") else f"{ours[0] / wall:14.2f} {ours[1] / cpu:6.2f}"
            shown = f"{wall * unit:9.3f} {cpu * unit:9.3f}" if key != "g" else f"{wall * unit:6.2f} us {cpu * unit:6.2f} us"
            print(f"   {label if i == 0 else '':40} {name:14} {shown} {gf:>7} {err:8.1e}{flag}  {ratio}")
        for (k, name), (wall, cpu) in ((k, v) for k, v in c_api.items() if isinstance(k, tuple)):
            if k == key:  # the same product in C++: routed, and compiled through MilBackend
                numpy = t["NumPy"]
                print(f"   {'':40} {name:14} {wall:9.3f} {cpu:9.3f} {case['flops'] / wall / 1e6:7.1f} {'':>8}  "
                      f"{wall / numpy[0]:14.2f} {cpu / numpy[1]:6.2f} (vs NumPy; bench_compare_call)")
        if key == "g":
            for name, (wall, cpu) in ((k, v) for k, v in c_api.items() if isinstance(k, str)):
                print(f"   {'':40} {name:14} {wall:6.2f} us {cpu:6.2f} us {'':>7} {'':>8}  (bench_compare_call)")
            met_wall = t["vorn"][0] * 1e3 < 10 and c_api.get("C API op", (1e9,))[0] < 5
            met_cpu = t["vorn"][1] * 1e3 < 10 and c_api.get("C API op", (1e9, 1e9))[1] < 5
            target = "< 5 us C API, < 10 us Python"
        else:
            met_wall, met_cpu = target_met(key, t, 0), target_met(key, t, 1)
        yes = lambda b: "met" if b else "MISSED"
        print(f"   {'':40} target {target}: wall {yes(met_wall)}, CPU {yes(met_cpu)}")
    print()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2].split(","))
    selected = [k for k in CASES if not sys.argv[1:] or k.rstrip("12") in sys.argv[1]]
    started = dict(os.environ)
    own = {k: v for k, v in os.environ.items() if k not in OPENBLAS_SETTINGS}
    setting = ", ".join(f"{k}={os.environ[k]}" for k in OPENBLAS_SETTINGS if k in os.environ) or "neither set"
    for title, env in ((f"as the machine starts ({setting})", started),
                       ("OpenBLAS's own choice (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE unset)", own)):
        c_api = c_api_call(env, selected)
        out = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--worker", ",".join(selected)],
                             check=True, capture_output=True, text=True, env=env).stdout
        report(title, json.loads(out.strip().splitlines()[-1]), c_api)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
