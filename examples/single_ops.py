#!/usr/bin/env python3
"""Single compiled operations and matrix products, on the Neural Engine and on
the CPU fallback, each against float64 NumPy.

    PYTHONPATH=build/python /usr/bin/python3 examples/single_ops.py [--quick]
"""
import os
import sys

import numpy as np

import vorn


def worst(got, want):
    return float(np.abs(np.asarray(got, np.float64).reshape(want.shape) - want).max())


def main():
    quick = "--quick" in sys.argv or os.environ.get("VORN_EXAMPLES_QUICK") == "1"
    c, s = (32, 64) if quick else (512, 1024)
    rng = np.random.default_rng(2)
    x = rng.standard_normal((c, s)).astype(np.float16)
    x64 = x.astype(np.float64)
    ok = True

    # One op compiled for one shape; compiling it again is a cache hit.
    silu = vorn.compile(vorn.SILU, [1, c, 1, s])
    e = worst(silu.execute(x, [1, c, 1, s]), x64 / (1 + np.exp(-x64)))
    print(f"SILU [1, {c}, 1, {s}]: largest error {e:.2e}; compile cache holds {vorn.cache_size_bytes()} bytes")
    ok &= e < 1e-2

    # Two inputs go in alphabetical order of the program's parameters (x, y).
    y = rng.standard_normal((c, s)).astype(np.float16)
    add = vorn.compile(vorn.ADD, [1, c, 1, s])
    e = worst(add.execute2(x, y, [1, c, 1, s]), x64 + y.astype(np.float64))
    print(f"ADD  [1, {c}, 1, {s}]: largest error {e:.2e}")
    ok &= e < 1e-2

    # Matrix products: sizes that are multiples of 8 run on the engine, others
    # (and every size under set_backend("cpu")) exactly on the CPU.
    m, k, n = (64, 128, 32) if quick else (512, 1024, 512)
    a = rng.standard_normal((m, k)).astype(np.float16)
    b = (rng.standard_normal((k, n)) / np.sqrt(k)).astype(np.float16)
    want = a.astype(np.float64) @ b.astype(np.float64)
    for label, backend, rows in (("engine", None, m), ("CPU fallback (M = m - 3)", None, m - 3),
                                 ("CPU forced", "cpu", m)):
        vorn.set_backend(backend)
        e = worst(vorn.matmul(a[:rows], b), want[:rows])
        print(f"matmul [{rows} x {k}] x [{k} x {n}] on the {label}: largest error {e:.2e}")
        ok &= e < 2e-2
    vorn.set_backend(None)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
