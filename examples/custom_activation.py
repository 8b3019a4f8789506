#!/usr/bin/env python3
"""A custom activation the library does not have, as PWL_ACTIVATION: the
function sampled at equally spaced points, run as a piecewise-linear
approximation inside a graph (here after a projection). Beyond the sampled
interval the end segments go on as straight lines.

    PYTHONPATH=build/python /usr/bin/python3 examples/custom_activation.py [--quick]
"""
import os
import sys

import numpy as np

import vorn


def mish(x):
    return x * np.tanh(np.log1p(np.exp(x)))


def segments(x, x_min, x_max, samples):
    """The piecewise-linear function in float64; beyond [x_min, x_max] the end
    segments go on as straight lines (no clamping)."""
    points = np.linspace(x_min, x_max, len(samples))
    i = np.clip(np.searchsorted(points, x, side="right") - 1, 0, len(samples) - 2)
    slope = (samples[i + 1] - samples[i]) / (points[i + 1] - points[i])
    return samples[i] + slope * (x - points[i])


def main():
    quick = "--quick" in sys.argv or os.environ.get("VORN_EXAMPLES_QUICK") == "1"
    c, s = (32, 32) if quick else (512, 512)
    x_min, x_max, n_samples = -6.0, 6.0, 65
    samples = mish(np.linspace(x_min, x_max, n_samples)).astype(np.float32)

    rng = np.random.default_rng(3)
    w = (rng.standard_normal((c, c)) / np.sqrt(c)).astype(np.float16)
    g = vorn.Graph()
    x_id = g.add_input("x", [1, c, 1, s])
    h = g.add_op(vorn.MATMUL, [x_id], [1, c, 1, s], weights=w)
    y_id = g.add_pwl_activation(h, [1, c, 1, s], x_min, x_max, samples)
    g.mark_output(y_id, "mish")
    compiled = g.compile()

    x = rng.uniform(-3, 3, (c, s)).astype(np.float16)
    y = compiled(x).reshape(c, s).astype(np.float64)
    h64 = w.astype(np.float64).T @ x.astype(np.float64)
    pwl = segments(h64, x_min, x_max, samples.astype(np.float64))
    print(f"mish as {n_samples - 1} linear segments on [{x_min}, {x_max}], [1, {c}, 1, {s}]:")
    print(f"  largest difference from the same segments in float64  {np.abs(y - pwl).max():.2e}")
    print(f"  largest difference from mish itself                    {np.abs(y - mish(h64)).max():.2e}")
    return 0 if np.abs(y - pwl).max() < 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
