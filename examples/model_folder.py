#!/usr/bin/env python3
"""A MIL program as a model: a two-output program that describes its inputs
and outputs, predicts by name, is saved as a model folder and loaded again.

    PYTHONPATH=build/python /usr/bin/python3 examples/model_folder.py [--quick] [--out FOLDER]
"""
import os
import sys
import tempfile

import numpy as np

import vorn

HEADER = """program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3510.2.1"}, {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""}, {"coremltools-version", "9.0"}})]
{
"""


def scaled_softmax_program(c, s):
    """y = softmax over channels of x * w (w from weights/w.bin), and the
    channel where each column of y peaks, as int32."""
    t = f"tensor<fp16, [1, {c}, 1, {s}]>"
    return HEADER + f"""    func main<ios18>({t} x) {{
        {t} w = const()[name=string("w"), val={t}(BLOBFILE(path=string("@model_path/weights/w.bin"), offset=uint64(64)))];
        {t} xw = mul(x=x, y=w)[name=string("xw")];
        int32 ch = const()[name=string("ch"), val=int32(1)];
        {t} y = softmax(x=xw, axis=ch)[name=string("y")];
        bool keep = const()[name=string("keep"), val=bool(false)];
        tensor<int32, [1, 1, {s}]> peak = reduce_argmax(x=y, axis=ch, keep_dims=keep)[name=string("peak")];
    }} -> (y, peak);
}}
"""


def check(outputs, x, w):
    """Largest error of y against float64 NumPy, and whether every peak is one
    of the largest values of its column."""
    xw = (x.astype(np.float64) * w.astype(np.float64))
    e = np.exp(xw - xw.max(axis=1, keepdims=True))
    want = e / e.sum(axis=1, keepdims=True)
    err = np.abs(outputs["y"].astype(np.float64) - want).max()
    y = outputs["y"][0, :, 0, :]
    picked = np.take_along_axis(y, outputs["peak"][0, 0][None, :].astype(np.int64), axis=0)[0]
    return err, bool(np.all(picked == y.max(axis=0)))


def main():
    quick = "--quick" in sys.argv or os.environ.get("VORN_EXAMPLES_QUICK") == "1"
    out = sys.argv[sys.argv.index("--out") + 1] if "--out" in sys.argv else None
    c, s = (16, 32) if quick else (64, 512)
    rng = np.random.default_rng(5)
    w = rng.uniform(0.5, 2.0, (1, c, 1, s)).astype(np.float16)
    x = rng.standard_normal((1, c, 1, s)).astype(np.float32)  # converted to the declared fp16

    program = vorn.compile_mil_with_weights(scaled_softmax_program(c, s), {"w.bin": w})
    for kind, tensors in (("input ", program.inputs), ("output", program.outputs)):
        for t in tensors:
            print(f"{kind} {t.name}: shape {t.shape}, dtype {t.dtype}")

    first = program.predict({"x": x})
    err, peaks_ok = check(first, x, w)
    print(f"predict: y {first['y'].dtype} {first['y'].shape}, peak {first['peak'].dtype} {first['peak'].shape}; "
          f"largest error of y against float64 {err:.2e}, peaks {'right' if peaks_ok else 'WRONG'}")

    with tempfile.TemporaryDirectory() as scratch:
        folder = out or os.path.join(scratch, "scaled_softmax")
        program.save(folder)
        print(f"saved {folder}: {sorted(os.listdir(folder))}, weights/{sorted(os.listdir(os.path.join(folder, 'weights')))}")
        loaded = vorn.load(folder)
        again = loaded.predict(x=x)
    same = all(np.array_equal(first[k], again[k]) for k in first)
    print(f"loaded again: same description {loaded.outputs == program.outputs}, same bits {same}")
    return 0 if err < 2e-3 and peaks_ok and same else 1


if __name__ == "__main__":
    sys.exit(main())
