#!/usr/bin/python3
"""Operations as model converters write them in MIL (conv, depthwise conv,
linear on [.., S, D], activations, scaled_dot_product_attention, layer_norm,
a ResNet basic block), run through compile_mil_with_weights(...).run with
the float32 <-> fp16 conversions included, beside PyTorch float32 on the
engine's thread count. Every side is checked against float64 and timed in
interleaved rounds, so that both meet the same load on a shared machine.

Every case runs twice: in the environment as the machine starts, and with
OpenBLAS's own kernel choice (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset
for that command only). Prints medians of wall time and of the CPU time of
all the process's threads, the ratios vorn / PyTorch of those and of the
fastest rounds ("best"), the target on the median wall ratio, and each
side's largest error relative to the largest float64 value.

Usage: bench/converter_peers [case keys, comma separated, e.g. c1,g,a]
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

from compare import OPENBLAS_SETTINGS, SETTLE_SECONDS, THREADS, openblas_core, rel_error  # beside this file
from converter_cases import CASES


def interleaved(fns, repeat, min_seconds=1.5, min_rounds=15):
    """As compare.interleaved (every contender once per round, after the
    peers' threads have settled); per contender the median wall time, the
    median CPU time of all threads, and the fastest round's wall time, in ms
    per call. Under another's load the fastest round shows what a side does
    undisturbed; the medians what it does on the shared machine."""
    for fn in fns:
        fn()
    walls, cpus = [[] for _ in fns], [[] for _ in fns]
    start, rounds = time.perf_counter(), 0
    while rounds < min_rounds or time.perf_counter() - start < min_seconds:
        for i, fn in enumerate(fns):
            time.sleep(SETTLE_SECONDS)
            t0, c0 = time.perf_counter(), time.process_time()
            for _ in range(repeat):
                fn()
            walls[i].append((time.perf_counter() - t0) / repeat * 1e3)
            cpus[i].append((time.process_time() - c0) / repeat * 1e3)
        rounds += 1
    med = lambda v: sorted(v)[len(v) // 2]
    return [(med(w), med(c), min(w)) for w, c in zip(walls, cpus)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return max(time.perf_counter() - start, 1e-6)


def worker(selected):
    """Runs in a child process under the environment being measured; prints JSON."""
    import torch
    import vorn

    torch.set_num_threads(THREADS)
    out = {"core": openblas_core(), "torch": torch.__version__, "cases": {}}
    for key in selected:
        sides, ref = CASES[key][1](vorn, torch, np.random.default_rng(0))
        names = list(sides)
        errors = {n: rel_error(np.asarray(sides[n]()), ref) for n in names}
        # Short calls are repeated within a turn, so that a turn lasts some
        # 5 ms and one descheduling does not decide it.
        once = min(timed(sides[n]) for n in names)
        times = interleaved([sides[n] for n in names], repeat=max(1, min(200, int(0.005 / once))))
        out["cases"][key] = {"times": dict(zip(names, times)), "errors": errors}
        del sides
    print(json.dumps(out))


def report(title, result):
    print(f"== {title}")
    print(f"   OpenBLAS kernels: {result['core']}; PyTorch {result['torch']} float32, {THREADS} threads; "
          f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"   {'case':38} {'vorn ms':>9} {'torch ms':>9} {'ratio':>6} {'CPU':>6} {'best':>6} {'target':>7}  "
          f"{'vorn err':>8} {'torch err':>9}")
    for key, case in result["cases"].items():
        label, _, target = CASES[key]
        (vw, vc, vb), (tw, tc, tb) = case["times"]["vorn"], case["times"]["PyTorch"]
        met = "met" if vw / tw <= target else "MISSED"
        print(f"   {label:38} {vw:9.3f} {tw:9.3f} {vw / tw:6.2f} {vc / tc:6.2f} {vb / tb:6.2f} {'<=' + str(target):>7}  "
              f"{case['errors']['vorn']:8.1e} {case['errors']['PyTorch']:9.1e}  {met}")
    print()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2].split(","))
    selected = sys.argv[1].split(",") if len(sys.argv) > 1 else list(CASES)
    unknown = [k for k in selected if k not in CASES]
    if unknown:
        sys.exit(f"unknown cases {unknown}; known: {', '.join(CASES)}")
    started = dict(os.environ)
    own = {k: v for k, v in os.environ.items() if k not in OPENBLAS_SETTINGS}
    setting = ", ".join(f"{k}={os.environ[k]}" for k in OPENBLAS_SETTINGS if k in os.environ) or "neither set"
    for title, env in ((f"as the machine starts ({setting})", started),
                       ("OpenBLAS's own choice (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE unset)", own)):
        out = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--worker", ",".join(selected)],
                             check=True, capture_output=True, text=True, env=env).stdout
        report(title, json.loads(out.strip().splitlines()[-1]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
