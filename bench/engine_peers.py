#!/usr/bin/env python3
"""Times NumPy float32 and PyTorch float32 on the shapes of bench_engine_kernels
and prints one table beside the engine's figures (read from the benchmark's
JSON output given as the first argument), all measured under the environment
this script runs in; the second argument names that environment. Prints the
kernel set OpenBLAS (NumPy's and the engine's) ran."""
import ctypes
import json
import os
import re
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


def median_ms(fn, min_seconds=1.0, min_runs=5):
    """Median wall time and median process CPU time (all threads) of one call, in ms."""
    fn()  # warm up
    walls, cpus = [], []
    start = time.perf_counter()
    while len(walls) < min_runs or time.perf_counter() - start < min_seconds:
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    walls.sort()
    cpus.sort()
    return walls[len(walls) // 2] * 1e3, cpus[len(cpus) // 2] * 1e3


def openblas_core():
    for path in set(re.findall(r"/\S*openblas\S*\.so\S*", open("/proc/self/maps").read())):
        try:
            lib = ctypes.CDLL(path)
            lib.openblas_get_corename.restype = ctypes.c_char_p
            return lib.openblas_get_corename().decode()
        except (OSError, AttributeError):
            continue
    return "unknown"


def numpy_cases(rng):
    w = rng.standard_normal((2048, 2048), dtype=np.float32) * 0.05
    x = rng.standard_normal((2048, 512), dtype=np.float32)
    w4096 = rng.standard_normal((4096, 4096), dtype=np.float32) * 0.05
    w11008 = rng.standard_normal((11008, 4096), dtype=np.float32) * 0.05
    x16 = rng.standard_normal((4096, 16), dtype=np.float32)
    g = rng.standard_normal((1024, 4096), dtype=np.float32)
    ln = rng.standard_normal((768, 2048), dtype=np.float32)
    gamma = rng.standard_normal((768, 1), dtype=np.float32)
    beta = rng.standard_normal((768, 1), dtype=np.float32)

    def gelu():
        return 0.5 * g * (1 + np.tanh(0.7979 * (g + 0.044715 * g * g * g)))

    def softmax():
        e = np.exp(g - g.max(axis=0, keepdims=True))
        return e / e.sum(axis=0, keepdims=True)

    def layer_norm():
        mean = ln.mean(axis=0, keepdims=True)
        c = ln - mean
        return c / np.sqrt((c * c).mean(axis=0, keepdims=True) + 1e-5) * gamma + beta

    return {"conv1x1": lambda: w @ x, "decode4096": lambda: w4096 @ x16, "decode11008": lambda: w11008 @ x16,
            "gelu": gelu, "softmax": softmax, "layer_norm": layer_norm}


def torch_cases():
    torch.manual_seed(0)
    w = torch.randn(2048, 2048) * 0.05
    x = torch.randn(2048, 512)
    w4096, w11008, x16 = torch.randn(4096, 4096) * 0.05, torch.randn(11008, 4096) * 0.05, torch.randn(4096, 16)
    g = torch.randn(1, 1024, 1, 4096)
    ln = torch.randn(1, 768, 1, 2048)
    ln_last = torch.randn(2048, 768)  # channels last: layer_norm's own layout, for the note
    gamma, beta = torch.randn(768), torch.randn(768)
    f = torch.nn.functional
    return {
        "conv1x1": lambda: torch.matmul(w, x),
        "decode4096": lambda: torch.matmul(w4096, x16),
        "decode11008": lambda: torch.matmul(w11008, x16),
        "gelu": lambda: f.gelu(g, approximate="tanh"),
        "softmax": lambda: torch.softmax(g, dim=1),
        # Over the channels of the same [1, 768, 1, 2048] tensor, result in the same layout.
        "layer_norm": lambda: f.layer_norm(ln.permute(0, 2, 3, 1), (768,), gamma, beta, 1e-5)
        .permute(0, 3, 1, 2)
        .contiguous(),
        "layer_norm_channels_last": lambda: f.layer_norm(ln_last, (768,), gamma, beta, 1e-5),
    }


def main():
    engine = {}
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name", "median") != "median":
                    continue
                scale = {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
                engine[b["name"].split("/")[0]] = (b["real_time"] * scale, b["cpu_time"] * scale)
    names = {
        "conv1x1": ("Conv1x1_Engine", "1x1 conv [1,2048,1,512] -> 2048"),
        "decode4096": ("Conv1x1Decode4096_Engine", "1x1 conv [1,4096,1,16] -> 4096"),
        "decode11008": ("Conv1x1Decode11008_Engine", "1x1 conv [1,4096,1,16] -> 11008"),
        "gelu": ("Gelu_Engine", "GELU [1,1024,1,4096]"),
        "softmax": ("Softmax_Engine", "softmax over C [1,1024,1,4096]"),
        "layer_norm": ("LayerNorm_Engine", "layer norm over C [1,768,1,2048]"),
        "layer_norm_op": ("LayerNormOp_Engine", "  the same, layer_norm op"),
    }
    title = sys.argv[2] if len(sys.argv) > 2 else "this environment"
    print(f"{title}: OpenBLAS kernels {openblas_core()}; medians")
    rng = np.random.default_rng(0)
    np_times = {k: median_ms(fn) for k, fn in numpy_cases(rng).items()}
    torch_times = {k: median_ms(fn) for k, fn in torch_cases().items()} if torch else {}
    for times in (np_times, torch_times):  # the op and the generated program do the same work
        if "layer_norm" in times:
            times["layer_norm_op"] = times["layer_norm"]
    # Wall-clock medians, then the medians of the CPU time all threads spent:
    # on a machine shared with other work the second is the steadier measure
    # of the work itself.
    for column, what in ((0, "wall time"), (1, "CPU time, all threads")):
        print(f"{what:36} {'engine fp16':>12} {'NumPy fp32':>12} {'PyTorch fp32':>13} {'engine/best peer':>17}")
        for key, (bench, label) in names.items():
            e = engine[bench][column] if bench in engine else None
            peers = [t[column] for t in (np_times.get(key), torch_times.get(key)) if t is not None]
            ratio = f"{e / min(peers):.2f}x" if e and peers else "-"
            e_text = f"{e:.2f} ms" if e else "-"
            t_text = f"{torch_times[key][column]:.2f} ms" if key in torch_times else "-"
            print(f"  {label:34} {e_text:>12} {np_times[key][column]:>9.2f} ms {t_text:>13} {ratio:>17}")
        if "Conv1x1_OpenBlasSgemm" in engine and "Conv1x1_Engine" in engine:
            sgemm = engine["Conv1x1_OpenBlasSgemm"][column]
            print(f"  {'OpenBLAS sgemm, 1x1 conv shape':34} {sgemm:>9.2f} ms"
                  f"   (engine / sgemm: {engine['Conv1x1_Engine'][column] / sgemm:.2f}x)")
    if torch:
        wall, cpu = torch_times["layer_norm_channels_last"]
        print(f"PyTorch layer_norm on its own channels-last layout [2048, 768]: {wall:.2f} ms wall, "
              f"{cpu:.2f} ms CPU (not the same layout, not in the ratio)")
        print(f"(PyTorch {torch.__version__}, {torch.get_num_threads()} threads; NumPy {np.__version__})")


if __name__ == "__main__":
    main()
