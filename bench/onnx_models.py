#!/usr/bin/python3
"""Imported ONNX models against PyTorch float32 eager on the same threads:

  (a) GPT-2-style block, d = 768, 12 heads, S = 128 (token and position
      embeddings, LayerNorm, causal attention, GELU MLP, residuals)
  (b) ResNet-style conv net at 224 x 224 (conv, batch norm, relu, max pool,
      residual blocks, global average pool, Gemm)

Both models are exported with torch.onnx.export (python/tests/onnx_models.py),
imported with vorn.load_onnx and run with predict. Every case runs in the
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

from compare import OPENBLAS_SETTINGS, THREADS, interleaved, openblas_core  # noqa: E402

CASES = {
    "a": ("GPT-2-style block d=768, 12 heads, S=128", lambda m: m.gpt2_block(d=768, heads=12, seq=128, vocab=1024), 14),
    "b": ("ResNet-style conv net, 224 x 224", lambda m: m.small_resnet(size=224, width=64), 13),
}


def worker(selected):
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
            got = program.predict(feed)["y"]
            error = float(np.abs(got - want).max() / np.abs(want).max())
            times = interleaved([lambda: program.predict(feed), lambda: model(*inputs.values())])
        out["cases"][key] = {"vorn": times[0], "torch": times[1], "error": error}
    print(json.dumps(out))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2].split(","))
    selected = [k for k in CASES if not sys.argv[1:] or k in sys.argv[1]]
    own = {k: v for k, v in os.environ.items() if k not in OPENBLAS_SETTINGS}
    setting = ", ".join(f"{k}={os.environ[k]}" for k in OPENBLAS_SETTINGS if k in os.environ) or "neither set"
    for title, env in ((f"as the machine starts ({setting})", dict(os.environ)),
                       ("OpenBLAS's own choice (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE unset)", own)):
        env = dict(env, PYTHONPATH=os.pathsep.join(sys.path[:2] + [env.get("PYTHONPATH", "")]))
        done = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--worker", ",".join(selected)],
                              check=True, capture_output=True, text=True, env=env)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"{title}; OpenBLAS core {result['core']}, {THREADS} threads")
        for key, r in result["cases"].items():
            (vw, vc), (tw, tc) = r["vorn"], r["torch"]
            print(f"  ({key}) {CASES[key][0]}")
            print(f"      vorn    wall {vw:8.2f} ms  CPU {vc:8.2f} ms   error vs PyTorch {r['error']:.2e}")
            print(f"      PyTorch wall {tw:8.2f} ms  CPU {tc:8.2f} ms   ratio {vw / tw:.2f}")
            print(f"      target vorn faster: {'met' if vw < tw else 'MISSED'}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
