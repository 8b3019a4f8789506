#!/usr/bin/env python3
"""The transformer MLP block (layer norm -> matmul 768->3072 -> GELU -> matmul
3072->768 -> residual add) on [1, 768, 1, 512] through the graph C API (loaded
with ctypes from the build tree), beside NumPy float32 and PyTorch float32 on
the same data in the same process. Compile time and execution time are
reported separately. Run through bench/graph_peers, which builds libvorn.so
when it is missing."""
import ctypes
import os
import sys
import time

import numpy as np

try:
    import torch

    # Debian's build starts with one OpenMP thread here; give it every core,
    # as NumPy's OpenBLAS and the engine have.
    torch.set_num_threads(os.cpu_count() or 1)
except ImportError:  # the table then shows the NumPy column only
    torch = None

C, H, S = 768, 3072, 512
OP_MATMUL, OP_LAYER_NORM, OP_GELU, OP_ADD = 0, 2, 3, 5


class Shape(ctypes.Structure):
    _fields_ = [("dims", ctypes.c_int32 * 4), ("ndim", ctypes.c_int32)]


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.libvorn_graph_create.restype = ctypes.c_void_p
    lib.libvorn_graph_release.argtypes = [ctypes.c_void_p]
    lib.libvorn_graph_add_input.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(Shape)]
    lib.libvorn_graph_add_input.restype = ctypes.c_int32
    lib.libvorn_graph_add_op.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32),
                                         ctypes.c_uint32, ctypes.POINTER(Shape), ctypes.c_void_p, ctypes.c_size_t]
    lib.libvorn_graph_add_op.restype = ctypes.c_int32
    lib.libvorn_graph_mark_output.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p]
    lib.libvorn_graph_compile.argtypes = [ctypes.c_void_p]
    lib.libvorn_graph_compile.restype = ctypes.c_void_p
    lib.libvorn_compiled_graph_release.argtypes = [ctypes.c_void_p]
    lib.libvorn_graph_execute.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                          ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                                          ctypes.c_size_t]
    lib.libvorn_last_error.restype = ctypes.c_char_p
    return lib


def median_ms(fn, min_seconds=2.0, min_runs=5):
    fn()  # warm up
    times = []
    start = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2] * 1e3


def interleaved_medians_ms(fns, min_seconds=6.0, min_rounds=7):
    """Runs every contender once per round, so that all of them meet the same
    load on a shared machine; returns each one's median in milliseconds."""
    for fn in fns:
        fn()  # warm up
    times = [[] for _ in fns]
    start = time.perf_counter()
    while len(times[0]) < min_rounds or time.perf_counter() - start < min_seconds:
        for fn, samples in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - t0)
    return [sorted(samples)[len(samples) // 2] * 1e3 for samples in times]


def make_data():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (C, S)).astype(np.float16)
    gamma = rng.uniform(0.5, 1.5, C).astype(np.float16)
    beta = rng.uniform(-0.1, 0.1, C).astype(np.float16)
    a1, a2 = np.sqrt(3 / C), np.sqrt(3 / H)
    w1 = rng.uniform(-a1, a1, (C, H)).astype(np.float16)  # IC x OC, row-major
    w2 = rng.uniform(-a2, a2, (H, C)).astype(np.float16)
    return x, gamma, beta, w1, w2


def build_graph(lib, x, gamma, beta, w1, w2):
    g = lib.libvorn_graph_create()

    def shape(c):
        return ctypes.byref(Shape((1, c, 1, S), 4))

    def op(code, inputs, c, weights=None):
        ids = (ctypes.c_uint32 * len(inputs))(*inputs)
        data = weights.ctypes.data if weights is not None else None
        size = weights.nbytes if weights is not None else 0
        out = lib.libvorn_graph_add_op(g, code, ids, len(inputs), shape(c), data, size)
        if out < 0:
            raise RuntimeError(lib.libvorn_last_error().decode())
        return out

    t = lib.libvorn_graph_add_input(g, b"x", shape(C))
    norm_weights = np.concatenate([gamma, beta])
    ln = op(OP_LAYER_NORM, [t], C, norm_weights)
    up = op(OP_MATMUL, [ln], H, np.ascontiguousarray(w1))
    act = op(OP_GELU, [up], H)
    down = op(OP_MATMUL, [act], C, np.ascontiguousarray(w2))
    y = op(OP_ADD, [down, t], C)
    lib.libvorn_graph_mark_output(g, y, b"y")
    return g


def numpy_block(x, gamma, beta, w1, w2):
    g, b = gamma[:, None], beta[:, None]
    w1t, w2t = np.ascontiguousarray(w1.T), np.ascontiguousarray(w2.T)

    def run():
        mean = x.mean(axis=0, keepdims=True)
        c = x - mean
        n = c / np.sqrt((c * c).mean(axis=0, keepdims=True) + 1e-5) * g + b
        h = w1t @ n
        h = 0.5 * h * (1 + np.tanh(0.7978845608 * (h + 0.044715 * h * h * h)))
        return w2t @ h + x

    return run


def torch_block(x, gamma, beta, w1, w2):
    f = torch.nn.functional
    xt = torch.from_numpy(x)
    w1t, w2t = torch.from_numpy(w1).t().contiguous(), torch.from_numpy(w2).t().contiguous()
    g, b = torch.from_numpy(gamma), torch.from_numpy(beta)

    def run():
        with torch.no_grad():
            n = f.layer_norm(xt.t(), (C,), g, b, 1e-5).t()  # over the channels of [C, S]
            h = f.gelu(w1t @ n, approximate="tanh")
            return w2t @ h + xt

    return run


def main():
    lib = load_library(sys.argv[1])
    x, gamma, beta, w1, w2 = make_data()
    g = build_graph(lib, x, gamma, beta, w1, w2)

    compiled = []

    def compile_once():
        handle = lib.libvorn_graph_compile(g)
        if not handle:
            raise RuntimeError(lib.libvorn_last_error().decode())
        compiled.append(handle)

    compile_ms = median_ms(compile_once, min_seconds=1.0, min_runs=3)
    for handle in compiled[1:]:
        lib.libvorn_compiled_graph_release(handle)
    handle = compiled[0]

    out = np.empty((C, S), dtype=np.float16)
    ins = (ctypes.c_void_p * 1)(x.ctypes.data)
    outs = (ctypes.c_void_p * 1)(out.ctypes.data)
    in_sizes = (ctypes.c_size_t * 1)(x.nbytes)
    out_sizes = (ctypes.c_size_t * 1)(out.nbytes)

    def execute():
        if lib.libvorn_graph_execute(handle, ins, in_sizes, 1, outs, out_sizes, 1) != 0:
            raise RuntimeError(lib.libvorn_last_error().decode())

    f32 = [a.astype(np.float32) for a in (x, gamma, beta, w1, w2)]
    numpy_run = numpy_block(*f32)
    contenders = [execute, numpy_run] + ([torch_block(*f32)] if torch else [])
    medians = interleaved_medians_ms(contenders)
    engine_ms, numpy_ms = medians[0], medians[1]
    torch_ms = medians[2] if torch else None
    error = float(np.abs(out.astype(np.float32) - numpy_run()).max())
    lib.libvorn_compiled_graph_release(handle)
    lib.libvorn_graph_release(g)

    peers = [t for t in (numpy_ms, torch_ms) if t is not None]
    torch_text = f"{torch_ms:.1f} ms" if torch_ms else "-"
    print(f"  graph compile                  {compile_ms:8.1f} ms")
    print(f"  graph execute (fp16)           {engine_ms:8.1f} ms")
    print(f"  NumPy float32                  {numpy_ms:8.1f} ms")
    print(f"  PyTorch float32                {torch_text:>11}")
    print(f"  faster peer / graph execute    {min(peers) / engine_ms:8.2f}x")
    print(f"  max |graph - NumPy|            {error:8.4f}")
    versions = f"NumPy {np.__version__}" + (f", PyTorch {torch.__version__}, {torch.get_num_threads()} threads"
                                             if torch else "")
    print(f"  ({versions}; {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
