#!/usr/bin/env python3
"""The main job in Python: a transformer MLP block

    y = x + W2 . gelu(W1 . layer_norm(x))

built as a vorn.Graph with random weights, compiled, run, checked against a
float64 NumPy reference, with the partition written as a Graphviz picture.

    PYTHONPATH=build/python /usr/bin/python3 examples/mlp_block.py [--quick] [--out DIR]

--quick (or VORN_EXAMPLES_QUICK=1) runs a small block and fewer timing runs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import vorn


def build_block(c, h, s, rng):
    """The graph and its float32 weights (as the graph holds them in fp16)."""
    gamma = rng.uniform(0.5, 1.5, c).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, c).astype(np.float16)
    w1 = rng.uniform(-1, 1, (c, h)).astype(np.float16) * np.float16(np.sqrt(3 / c))  # in x out
    w2 = rng.uniform(-1, 1, (h, c)).astype(np.float16) * np.float16(np.sqrt(3 / h))
    g = vorn.Graph()
    x = g.add_input("x", [1, c, 1, s])
    t = g.add_op(vorn.LAYER_NORM, [x], [1, c, 1, s], weights=np.concatenate([gamma, beta]))
    t = g.add_op(vorn.MATMUL, [t], [1, h, 1, s], weights=w1)
    t = g.add_op(vorn.GELU, [t], [1, h, 1, s])
    t = g.add_op(vorn.MATMUL, [t], [1, c, 1, s], weights=w2)
    y = g.add_op(vorn.ADD, [t, x], [1, c, 1, s])
    g.mark_output(y, "y")
    return g, (gamma, beta, w1, w2)


def reference(x, gamma, beta, w1, w2):
    """The block in float64 on [C, S] data: layer norm over the channels."""
    x, gamma, beta, w1, w2 = (a.astype(np.float64) for a in (x, gamma, beta, w1, w2))
    mean = x.mean(axis=0, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=0, keepdims=True)
    n = (x - mean) / np.sqrt(var + 1e-5) * gamma[:, None] + beta[:, None]
    u = w1.T @ n
    u = 0.5 * u * (1 + np.tanh(np.sqrt(2 / np.pi) * (u + 0.044715 * u**3)))
    return w2.T @ u + x


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2] * 1e3


def write_picture(compiled, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    dot_path = os.path.join(out_dir, "mlp_block.dot")
    with open(dot_path, "w") as f:
        f.write(compiled.dot())
    if not shutil.which("dot"):
        return dot_path, None
    svg_path = os.path.join(out_dir, "mlp_block.svg")
    subprocess.run(["dot", "-Tsvg", dot_path, "-o", svg_path], check=True)
    return dot_path, svg_path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", default=os.environ.get("VORN_EXAMPLES_QUICK") == "1")
    parser.add_argument("--out", default="mlp_block_out", help="where the .dot (and .svg) go")
    args = parser.parse_args()
    c, h, s, runs = (64, 256, 32, 5) if args.quick else (768, 3072, 512, 20)

    info = vorn.device_info()
    print(f"libvorn {vorn.version()} on {info['architecture'] or 'an unnamed device'}: "
          f"{info['core_count']} cores, {info['num_anes']} engine(s), available {bool(info['available'])}")

    rng = np.random.default_rng(0)
    graph, weights = build_block(c, h, s, rng)
    t0 = time.perf_counter()
    compiled = graph.compile()
    compile_ms = (time.perf_counter() - t0) * 1e3

    x = rng.uniform(-1, 1, (c, s)).astype(np.float16)
    y = compiled(x).reshape(c, s)
    exec_ms = median_ms(lambda: compiled(x), runs)
    want = reference(x, *weights)
    err = np.abs(y.astype(np.float64) - want)

    print(f"\nMLP block: x [1, {c}, 1, {s}] -> layer norm -> matmul {c}->{h} -> gelu -> matmul {h}->{c} -> + x")
    print("partition:")
    dot = compiled.dot()
    for line in dot.splitlines():
        line = line.strip()
        if line.startswith("label=\"group"):
            print("  " + line[len("label=\""):-2])
        elif "shape=box" in line:
            print("      " + line.split("label=\"")[1].split("\"")[0])
    print(f"compile {compile_ms:.1f} ms, execute {exec_ms:.2f} ms (median of {runs})")
    print(f"largest error against float64 NumPy: {err.max():.2e} (output magnitude up to {np.abs(want).max():.2f})")

    # Counters come with raw MIL runs: the block's first projection probed on its own.
    w1t = np.ascontiguousarray(weights[2].T)
    _, counters = vorn.probe("matmul", {"x": w1t, "y": x}, {"transpose_x": False, "transpose_y": False},
                             output_shape=[h, s])
    print(f"counters of one run (matmul {h}x{c} by {c}x{s} as a raw MIL program):")
    for key, value in counters.items():
        print(f"  {key:20s} {value}")

    dot_path, svg_path = write_picture(compiled, args.out)
    print(f"\npartition picture: {dot_path}" + (f", {svg_path}" if svg_path else
                                                 " (install Graphviz for an SVG: dot -Tsvg)"))
    # fp16 storage between steps bounds the agreement; a real fault is far larger.
    return 0 if err.max() < 0.05 * max(1.0, np.abs(want).max()) else 1


if __name__ == "__main__":
    sys.exit(main())
