#!/usr/bin/python3
"""Imported ONNX models against PyTorch float32 eager on the same threads:

  (a) GPT-2-style block, d = 768, 12 heads, S = 128 (token and position
      embeddings, LayerNorm, causal attention, GELU MLP, residuals)
  (b) ResNet-style conv net at 224 x 224 (conv, batch norm, relu, max pool,
      residual blocks, global average pool, Gemm)

Both models are exported with torch.onnx.export (python/tests/onnx_models.py),
imported with vorn.load_onnx and run with predict. Each side is timed alone,
warm and back to back, in a process of its own (PyTorch's OpenMP workers spin
on after a call and would slow vorn's turn in a shared process); the two
sides' processes take turns, twice. Every case runs in the
environment as the machine starts and with OpenBLAS's own kernel choice
(OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for that command only); prints
the median wall and CPU time per call of both sides, the error against PyTorch
and the target (vorn faster).

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/onnx_models.py [a|b]
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
sys.path.insert(0, os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")), "python"))

from compare import OPENBLAS_SETTINGS, THREADS, openblas_core, round_summary, warm_rounds  # noqa: E402

CASES = {
    "a": ("GPT-2-style block d=768, 12 heads, S=128", lambda m: m.gpt2_block(d=768, heads=12, seq=128, vocab=1024), 14),
    "b": ("ResNet-style conv net, 224 x 224", lambda m: m.small_resnet(size=224, width=64), 13),
}


SIDES = ("vorn", "PyTorch")
PASSES = 2


def worker(side, selected):
    """Runs in a child process: times one side of the selected cases; prints JSON."""
    import torch

    import onnx_models
    import vorn

    torch.set_num_threads(THREADS)
    out = {"core": openblas_core(), "cases": {}}
    for key in selected:
        _, build, opset = CASES[key]
        model, inputs = build(onnx_models)
        with tempfile.TemporaryDirectory() as folder:
            program = vorn.load_onnx(onnx_models.export(model, inputs, os.path.join(folder, "m.onnx"), opset))
        feed = {k: v.numpy() for k, v in inputs.items()}
        with torch.no_grad():
            want = model(*inputs.values()).numpy()
            run = {"vorn": lambda: program.predict(feed)["y"], "PyTorch": lambda: model(*inputs.values()).numpy()}[side]
            error = float(np.abs(run() - want).max() / np.abs(want).max())
            out["cases"][key] = {"rounds": warm_rounds(run, min_seconds=2.0), "error": error}
    print(json.dumps(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2], sys.argv[3].split(","))
    selected = [k for k in CASES if not sys.argv[1:] or k in sys.argv[1]]
    own = {k: v for k, v in os.environ.items() if k not in OPENBLAS_SETTINGS}
    setting = ", ".join(f"{k}={os.environ[k]}" for k in OPENBLAS_SETTINGS if k in os.environ) or "neither set"
    for title, env in ((f"as the machine starts ({setting})", dict(os.environ)),
                       ("OpenBLAS's own choice (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE unset)", own)):
        env = dict(env, PYTHONPATH=os.pathsep.join(sys.path[:2] + [env.get("PYTHONPATH", "")]))
        runs = {side: {} for side in SIDES}
        for _ in range(PASSES):
            for side in SIDES:
                done = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--worker", side, ",".join(selected)],
                                      check=True, capture_output=True, text=True, env=env)
                result = json.loads(done.stdout.strip().splitlines()[-1])
                for key, case in result["cases"].items():
                    runs[side].setdefault(key, {"rounds": [], "error": case["error"]})["rounds"] += case["rounds"]
        print(f"{title}; OpenBLAS core {result['core']}, {THREADS} threads, each side alone, warm")
        for key in selected:
            (vw, vc, vb), (tw, tc, tb) = (round_summary(runs[side][key]["rounds"]) for side in SIDES)
            print(f"  ({key}) {CASES[key][0]}")
            print(f"      vorn    wall {vw:8.2f} ms  CPU {vc:8.2f} ms  best {vb:8.2f} ms   "
                  f"error vs PyTorch {runs['vorn'][key]['error']:.2e}")
            print(f"      PyTorch wall {tw:8.2f} ms  CPU {tc:8.2f} ms  best {tb:8.2f} ms   ratio {vw / tw:.2f}")
            print(f"      target vorn faster: {'met' if vw < tw else 'MISSED'}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
