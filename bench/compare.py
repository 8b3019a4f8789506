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

from compare_cases import CASES  # the workloads, beside this file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
CALL_BENCH = os.path.join(BUILD, "bench", "bench_compare_call")
OPENBLAS_SETTINGS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
THREADS = 2  # the engine's worker count on these machines; PyTorch gets the same
TOLERANCE = 1e-2  # max |y - float64| / max |float64|: a few fp16 roundings


# ---------------------------------------------------------------- timing


SETTLE_SECONDS = 0.25  # an OpenBLAS worker spins about 0.13 s after a call before it sleeps


def interleaved(fns, min_seconds=3.0, min_rounds=7, repeat=1):
    """Runs every contender once per round (each `repeat` times in a row), so
    that all meet the same load; returns per contender the median wall time
    and the median CPU time of all threads of the process, in ms per call.
    Before each contender's turn the process idles for SETTLE_SECONDS: the
    worker threads of OpenBLAS and PyTorch spin for a while after a call, and
    would otherwise take a core from whichever side runs next."""
    for fn in fns:
        fn()
    walls = [[] for _ in fns]
    cpus = [[] for _ in fns]
    start = time.perf_counter()
    rounds = 0
    while rounds < min_rounds or time.perf_counter() - start < min_seconds:
        for i, fn in enumerate(fns):
            time.sleep(SETTLE_SECONDS)
            t0, c0 = time.perf_counter(), time.process_time()
            for _ in range(repeat):
                fn()
            walls[i].append((time.perf_counter() - t0) / repeat)
            cpus[i].append((time.process_time() - c0) / repeat)
        rounds += 1
    med = lambda v: sorted(v)[len(v) // 2] * 1e3
    return [(med(w), med(c)) for w, c in zip(walls, cpus)]


def warm_rounds(fn, min_seconds=0.4, min_rounds=7, round_seconds=0.005):
    """One contender alone, warm and back to back, as a model is called in a
    loop: the wall and CPU time (all threads) per call of each round, in ms.
    A round repeats short calls for `round_seconds`, so that one descheduling
    does not decide it. For peers that cannot share a process fairly (their
    worker threads spin on after a call), each in a process of its own."""
    fn()
    start = time.perf_counter()
    fn()
    repeat = max(1, min(200, int(round_seconds / max(time.perf_counter() - start, 1e-6))))
    out = []
    start = time.perf_counter()
    while len(out) < min_rounds or time.perf_counter() - start < min_seconds:
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(repeat):
            fn()
        out.append(((time.perf_counter() - t0) / repeat * 1e3, (time.process_time() - c0) / repeat * 1e3))
    return out


def round_summary(rounds):
    """Median wall, median CPU and fastest wall of warm_rounds' rounds."""
    med = lambda v: sorted(v)[len(v) // 2]
    return med([w for w, _ in rounds]), med([c for _, c in rounds]), min(w for w, _ in rounds)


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
    wanted = ((["GeluCall"] if "g" in selected else []) +
              (["DecodeProjection/[0-9]+/1"] if "e1" in selected else []))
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
            shown = (f"{wall * unit:9.3f} {cpu * unit:9.3f}" if key != "g"
                     else f"{wall * unit:6.2f} us {cpu * unit:6.2f} us")
            print(f"   {label if i == 0 else '':40} {name:14} {shown} {gf:>7} {err:8.1e}{flag}  {ratio}")
        for (k, name), (wall, cpu) in ((k, v) for k, v in c_api.items() if isinstance(k, tuple)):
            if k == key:  # the same product in C++: routed, and compiled through MilBackend
                numpy = t["NumPy"]
                gf = case["flops"] / wall / 1e6
                print(f"   {'':40} {name:14} {wall:9.3f} {cpu:9.3f} {gf:7.1f} {'':>8}  "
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
