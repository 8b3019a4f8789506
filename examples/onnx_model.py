#!/usr/bin/env python3
"""A PyTorch model through ONNX: a GPT-2-style transformer block exported with
torch.onnx.export, imported with vorn.load_onnx, predicted by name and compared
with PyTorch float32 (largest error and the time of both).

    PYTHONPATH=build/python /usr/bin/python3 examples/onnx_model.py [--quick]
"""
import math
import os
import sys
import tempfile
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import vorn


class Block(nn.Module):
    def __init__(self, vocab, seq, d, heads):
        super().__init__()
        self.heads = heads
        self.tok = nn.Embedding(vocab, d)
        self.pos = nn.Embedding(seq, d)
        self.ln1, self.ln2 = nn.LayerNorm(d), nn.LayerNorm(d)
        self.qkv, self.proj = nn.Linear(d, 3 * d), nn.Linear(d, d)
        self.fc, self.out = nn.Linear(d, 4 * d), nn.Linear(4 * d, d)
        self.register_buffer("causal", torch.tril(torch.ones(seq, seq, dtype=torch.bool)))

    def forward(self, input_ids):
        b, s = input_ids.shape
        x = self.tok(input_ids) + self.pos(torch.arange(s))
        q, k, v = self.qkv(self.ln1(x)).split(x.shape[-1], dim=-1)
        dh = x.shape[-1] // self.heads
        q, k, v = (t.view(b, s, self.heads, dh).transpose(1, 2) for t in (q, k, v))
        scores = (q @ k.transpose(-2, -1) / math.sqrt(dh)).masked_fill(~self.causal[:s, :s], float("-inf"))
        x = x + self.proj((F.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(b, s, -1))
        return x + self.out(F.gelu(self.fc(self.ln2(x))))


def timed(fn, repeats):
    fn()
    start = time.perf_counter()
    for _ in range(repeats):
        fn()
    return (time.perf_counter() - start) / repeats


def main():
    quick = "--quick" in sys.argv or os.environ.get("VORN_EXAMPLES_QUICK") == "1"
    d, heads, seq = (128, 4, 32) if quick else (256, 4, 64)
    torch.manual_seed(0)
    model = Block(1000, seq, d, heads).eval()
    ids = torch.randint(0, 1000, (1, seq))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "block.onnx")
        with torch.no_grad():
            torch.onnx.export(model, (ids,), path, input_names=["input_ids"], output_names=["y"], opset_version=14)
        program = vorn.load_onnx(path)
    print("inputs: ", program.inputs)
    print("outputs:", program.outputs)

    with torch.no_grad():
        want = model(ids).numpy()
    got = program.predict({"input_ids": ids.numpy()})["y"]
    error = float(np.abs(got - want).max())
    print(f"largest error against PyTorch float32: {error:.3g} (outputs up to {np.abs(want).max():.3g})")

    repeats = 3 if quick else 20
    with torch.no_grad():
        t_torch = timed(lambda: model(ids), repeats)
    t_vorn = timed(lambda: program.predict({"input_ids": ids.numpy()}), repeats)
    print(f"time per call: vorn {t_vorn * 1e3:.2f} ms, PyTorch {t_torch * 1e3:.2f} ms")
    return 0 if error <= 1e-2 * np.abs(want).max() else 1


if __name__ == "__main__":
    sys.exit(main())
