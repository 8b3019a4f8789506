#!/usr/bin/python3
"""Operations as model converters write them in MIL (conv, depthwise conv,
linear on [.., S, D], activations, scaled_dot_product_attention, layer_norm,
a ResNet basic block, a GPT-2 block), run through
compile_mil_with_weights(...).run with the float32 <-> fp16 conversions
included, beside PyTorch float32 on the engine's thread count. Every side is
checked against float64.

Each side is timed alone, in a process of its own, warm and back to back, as
a model is called in a loop: in one process PyTorch's OpenMP workers spin on
after each call and take a core from whatever runs next, and a pause before
each turn would time both sides cold. The two sides' processes take turns
(PASSES times each), so that both meet the same drift of a shared machine;
the figures pool the rounds of all passes.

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

import numpy as np

from compare import OPENBLAS_SETTINGS, THREADS, openblas_core, rel_error, round_summary, warm_rounds  # beside this file
from converter_cases import CASES

SIDES = ("vorn", "PyTorch")
PASSES = 2


def worker(side, selected):
    """Runs in a child process: times one side of the selected cases; prints JSON."""
    import torch
    import vorn

    torch.set_num_threads(THREADS)
    out = {"core": openblas_core(), "torch": torch.__version__, "cases": {}}
    for key in selected:
        sides, ref = CASES[key][1](vorn, torch, np.random.default_rng(0))
        fn = sides[side]
        out["cases"][key] = {"rounds": warm_rounds(fn), "error": rel_error(np.asarray(fn()), ref)}
        del sides, fn
    print(json.dumps(out))


def measure(selected, env):
    """Both sides' processes, taking turns; per side and case the pooled rounds and the error."""
    runs = {side: {} for side in SIDES}
    meta = {}
    for _ in range(PASSES):
        for side in SIDES:
            text = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--worker", side, ",".join(selected)],
                                  check=True, capture_output=True, text=True, env=env).stdout
            result = json.loads(text.strip().splitlines()[-1])
            meta = {"core": result["core"], "torch": result["torch"]}
            for key, case in result["cases"].items():
                entry = runs[side].setdefault(key, {"rounds": [], "error": case["error"]})
                entry["rounds"] += case["rounds"]
    return meta, runs


def report(title, meta, runs, selected):
    print(f"== {title}")
    print(f"   OpenBLAS kernels: {meta['core']}; PyTorch {meta['torch']} float32, {THREADS} threads; "
          f"each side alone, warm; load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    print(f"   {'case':38} {'vorn ms':>9} {'torch ms':>9} {'ratio':>6} {'CPU':>6} {'best':>6} {'target':>7}  "
          f"{'vorn err':>8} {'torch err':>9}")
    for key in selected:
        label, _, target = CASES[key]
        (vw, vc, vb), (tw, tc, tb) = (round_summary(runs[side][key]["rounds"]) for side in SIDES)
        met = "met" if vw / tw <= target else "MISSED"
        print(f"   {label:38} {vw:9.3f} {tw:9.3f} {vw / tw:6.2f} {vc / tc:6.2f} {vb / tb:6.2f} {'<=' + str(target):>7}  "
              f"{runs['vorn'][key]['error']:8.1e} {runs['PyTorch'][key]['error']:9.1e}  {met}")
    print()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2], sys.argv[3].split(","))
    selected = sys.argv[1].split(",") if len(sys.argv) > 1 else list(CASES)
    unknown = [k for k in selected if k not in CASES]
    if unknown:
        sys.exit(f"unknown cases {unknown}; known: {', '.join(CASES)}")
    started = dict(os.environ)
    own = {k: v for k, v in os.environ.items() if k not in OPENBLAS_SETTINGS}
    setting = ", ".join(f"{k}={os.environ[k]}" for k in OPENBLAS_SETTINGS if k in os.environ) or "neither set"
    for title, env in ((f"as the machine starts ({setting})", started),
                       ("OpenBLAS's own choice (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE unset)", own)):
        meta, runs = measure(selected, env)
        report(title, meta, runs, selected)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
