#!/usr/bin/env python3
"""A raw MIL program of one's own, with a weight file and hardware counters,
then the same kind of question asked through vorn.probe.

    PYTHONPATH=build/python /usr/bin/python3 examples/mil_probe.py [--quick]
"""
import os
import sys

import numpy as np

import vorn

HEADER = """program(1.3)
[buildInfo = dict<string, string>({"coremlc-component-MIL", "3510.2.1"},
 {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""},
 {"coremltools-version", "9.0"})]
{
"""


def scaled_tanh_program(c, s):
    """z = tanh(x * w), w a per-element fp16 tensor read from weights/w.bin."""
    t = f"tensor<fp16, [1, {c}, 1, {s}]>"
    return HEADER + f"""    func main<ios18>({t} x) {{
        {t} w = const()[name=string("w"), val={t}(BLOBFILE(path=string("@model_path/weights/w.bin"), offset=uint64(64)))];
        {t} xw = mul(x=x, y=w)[name=string("xw")];
        {t} z = tanh(x=xw)[name=string("z")];
    }} -> (z);
}}
"""


def main():
    quick = "--quick" in sys.argv or os.environ.get("VORN_EXAMPLES_QUICK") == "1"
    c, s = (16, 32) if quick else (256, 1024)
    rng = np.random.default_rng(1)
    x = rng.standard_normal((c, s)).astype(np.float16)
    w = rng.uniform(0.5, 2.0, (c, s)).astype(np.float16)

    program = vorn.compile_mil_with_weights(scaled_tanh_program(c, s), {"w.bin": w})
    (z,), counters = program.run_stats([x], [c * s])
    want = np.tanh(x.astype(np.float64) * w.astype(np.float64)).ravel()
    err = np.abs(z.astype(np.float64) - want).max()
    print(f"tanh(x * w) on [1, {c}, 1, {s}]: largest error against float64 {err:.2e}, "
          f"SRAM spill {program.sram_spill}")
    print("counters:", ", ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}"
                                 for k, v in counters.items()))

    # vorn.probe writes such a program itself: one operation, its inputs, its attributes.
    y, counters = vorn.probe("clip", {"x": x}, {"alpha": -0.5, "beta": 0.5})
    clip_err = np.abs(y.astype(np.float64) - np.clip(x.astype(np.float64), -0.5, 0.5)).max()
    print(f"probe clip(x, -0.5, 0.5): largest error {clip_err:.2e}, energy units {counters['ane_energy_units']}")
    return 0 if err < 2e-3 and clip_err == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
