"""compile_mil, compile_mil_with_weights and CompiledMil."""
import textwrap

import numpy as np
import pytest

import vorn
from references import assert_close

HEADER = """program(1.3)
[buildInfo = dict<string, string>({"coremlc-component-MIL", "3510.2.1"},
 {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""},
 {"coremltools-version", "9.0"})]
{
"""

# z = x + w for 32 values, w read from the weight file "w.bin"
WEIGHTED = HEADER + """    func main<ios18>(tensor<fp16, [1, 1, 1, 32]> x) {
        tensor<fp16, [1,1,1,32]> w = const()[name=string("w"), val=tensor<fp16, [1,1,1,32]>(BLOBFILE(path=string("@model_path/weights/w.bin"), offset=uint64(64)))];
        tensor<fp16, [1, 1, 1, 32]> z = add(x=x, y=w)[name=string("z")];
    } -> (z);
}
"""

# two inputs, two outputs: s = a + b, d = a - b over 1024 values
TWO_BY_TWO = HEADER + """    func main<ios18>(tensor<fp16, [1, 32, 1, 32]> a, tensor<fp16, [1, 32, 1, 32]> b) {
        tensor<fp16, [1, 32, 1, 32]> s = add(x=a, y=b)[name=string("s")];
        tensor<fp16, [1, 32, 1, 32]> d = sub(x=a, y=b)[name=string("d")];
    } -> (s, d);
}
"""

rng = np.random.default_rng(3)


def test_docstring_example_runs_as_written():
    doc = vorn.CompiledMil.__doc__
    example = doc[doc.index("    import vorn"):doc.index("Use vorn.probe")]
    scope = {}
    exec(textwrap.dedent(example), scope)
    x, out = scope["x"], scope["out"]
    assert out.dtype == np.float16 and out.shape == (1024,)
    assert np.array_equal(out, np.maximum(x, 0).ravel())


def test_run_converts_inputs_and_returns_a_list_of_outputs():
    prog = vorn.compile_mil(TWO_BY_TWO)
    a = rng.standard_normal((32, 32)).astype(np.float32)  # converted to float16
    b = rng.standard_normal(1024)
    s, d = prog.run([a, b], [1024, 1024])
    a16, b16 = a.astype(np.float16).astype(np.float64).ravel(), b.astype(np.float16).astype(np.float64)
    assert s.dtype == d.dtype == np.float16 and s.shape == d.shape == (1024,)
    assert_close(s, a16 + b16, rtol=2**-10, atol=0)
    assert_close(d, a16 - b16, rtol=2**-10, atol=0)


def test_float32_inputs_round_to_float16_as_numpy_rounds():
    # Ties, the overflow threshold, subnormals, signed zeros, infinities and NaN,
    # then an odd count so that the conversion has a tail.
    special = np.array([1 + 2**-11, 1 + 3 * 2**-11, 65519.996, 65520, -65520, 2**-25, 2**-24 * 1.5, 3e-8,
                        -0.0, np.inf, -np.inf, np.nan], np.float32)
    x = np.concatenate([special, rng.standard_normal(1024 - special.size - 1).astype(np.float32) * 300])
    prog = vorn.compile_mil(HEADER + f"""    func main<ios18>(tensor<fp16, [{x.size}]> x) {{
        tensor<fp16, [{x.size}]> y = identity(x=x)[name=string("y")];
    }} -> (y);
}}
""")
    (y,) = prog.run([x], [x.size])
    with np.errstate(over="ignore"):
        want = x.astype(np.float16)
    assert np.array_equal(y.view(np.uint16), want.view(np.uint16))


def test_inputs_of_any_layout_give_the_bits_of_their_fp16_conversion():
    n = 1024
    prog = vorn.compile_mil(HEADER + f"""    func main<ios18>(tensor<fp16, [{n}]> x) {{
        tensor<fp16, [{n}]> y = identity(x=x)[name=string("y")];
    }} -> (y);
}}
""")
    wide = (rng.standard_normal((32, 64)) * 1000).astype(np.float32)
    words = rng.integers(0, 1 << 16, n, dtype=np.uint16)
    signalling = ((words & 0x7C00) == 0x7C00) & ((words & 0x0200) == 0) & ((words & 0x03FF) != 0)
    words[signalling] |= 0x0200  # identity itself quiets signalling NaNs
    words[:3] = [0x7E01, 0xFC00, 0x8000]  # a NaN payload, -inf and -0 pass bit for bit
    cases = [
        wide[:, ::2],  # strided float32
        wide[:32, :32].T,  # transposed float32
        np.asfortranarray(wide[:, :32]),
        wide.astype(">f4")[:, :32],  # float32 of the other byte order
        wide[:, :32].astype(np.float64),
        words.view(np.float16),
        wide.ravel()[::-1][:n],  # negative stride
    ]
    for x in cases:
        (y,) = prog.run([x], [n])
        with np.errstate(invalid="ignore"):
            want = np.asarray(x, np.float16).ravel()
        assert np.array_equal(y.view(np.uint16), want.view(np.uint16)), (x.dtype, x.strides)


def test_weights_are_passed_by_file_name_as_fp16():
    w = np.linspace(-1, 1, 32)  # float64 before conversion
    prog = vorn.compile_mil_with_weights(WEIGHTED, {"w.bin": w})
    x = rng.standard_normal(32).astype(np.float16)
    (z,) = prog.run([x], [32])
    assert_close(z, x.astype(np.float64) + w.astype(np.float16), rtol=2**-10, atol=0)
    with pytest.raises(RuntimeError, match=r"^mil compile failed: "):
        vorn.compile_mil_with_weights(WEIGHTED, {"other.bin": w})
    with pytest.raises(RuntimeError, match=r"^mil compile failed: "):
        vorn.compile_mil_with_weights(WEIGHTED, {})  # no weights: null arrays, and the file is missing
    with pytest.raises(TypeError):
        vorn.compile_mil_with_weights(WEIGHTED, [("w.bin", w)])


def test_run_stats_returns_outputs_and_the_counters_as_given():
    prog = vorn.compile_mil(TWO_BY_TWO)
    a, b = np.ones(1024, np.float16), np.full(1024, 2, np.float16)
    outputs, stats = prog.run_stats([a, b], [1024, 1024])
    assert np.all(outputs[0] == 3) and np.all(outputs[1] == -1)
    assert list(stats) == ["ane_bw_utilization", "avg_bw_state", "peak_bw_state", "ane_energy_units",
                           "throttle_ns", "available"]
    kinds = [float, float, int, int, int, bool]
    assert [type(v) for v in stats.values()] == kinds
    # The counter library is found beside the runtime, so the figures are the
    # run's: a and b read by both steps and s and d written, 6 x 2048 bytes at
    # 20 units each, and 2 x 1024 elementwise operations at half a unit.
    assert stats["available"] is True
    assert stats["ane_energy_units"] == 20 * 6 * 2048 + 2 * 1024 // 2
    assert 0.0 < stats["ane_bw_utilization"] <= 1.0 and stats["peak_bw_state"] >= 1
    assert stats["throttle_ns"] == 0


def two_transposes(s):
    t, u = f"tensor<fp16, [1, 2048, 1, {s}]>", f"tensor<fp16, [1, {s}, 1, 2048]>"
    return HEADER + (f"    func main<ios18>({t} x) {{\n"
                     '        tensor<int32, [4]> p = const()[name=string("p"), val=tensor<int32, [4]>([0, 3, 2, 1])];\n'
                     f'        {u} a = transpose(perm=p, x=x)[name=string("a")];\n'
                     f'        {t} b = transpose(perm=p, x=a)[name=string("b")];\n'
                     f'        {t} y = add(x=b, y=x)[name=string("y")];\n'
                     "    } -> (y);\n}\n")


def test_sram_spill_is_false_for_a_small_program():
    assert vorn.compile_mil(TWO_BY_TWO).sram_spill is False


def test_sram_spill_is_true_past_the_on_chip_memory():
    # Two [1, 2048, 1, S] intermediates live at once: 32 MiB exactly at S = 4096.
    assert vorn.compile_mil(two_transposes(4096)).sram_spill is False
    assert vorn.compile_mil(two_transposes(4112)).sram_spill is True


def test_failures_carry_their_prefix_and_the_last_error():
    with pytest.raises(RuntimeError) as e:
        vorn.compile_mil(HEADER + "    func main<ios18>(tensor<fp16, [1, 1, 1, 16]> x) {\n"
                         "        tensor<fp16, [1, 1, 1, 16]> y = frobnicate(x=x)[name=string(\"y\")];\n"
                         "    } -> (y);\n}\n")
    assert str(e.value).startswith("mil compile failed: ") and "frobnicate" in str(e.value)
    prog = vorn.compile_mil(TWO_BY_TWO)
    one = [np.zeros(1024, np.float16)]
    with pytest.raises(RuntimeError, match=r"^mil execute failed: libvorn_mil_execute: "):
        prog.run(one, [1024, 1024])
    with pytest.raises(RuntimeError, match=r"^mil execute_stats failed: libvorn_mil_execute_stats: "):
        prog.run_stats(one, [1024, 1024])
    with pytest.raises(RuntimeError, match=r"^mil execute failed: "):
        prog.run([], [])  # no inputs and no outputs: null arrays, refused by the program
    with pytest.raises(TypeError):
        prog.run([[0.0] * 1024, [0.0] * 1024], [1024, 1024])  # lists, not arrays
    with pytest.raises(TypeError):
        vorn.CompiledMil()
