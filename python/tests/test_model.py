"""Compiled MIL programs as models: inputs and outputs by name, shape and type,
predict, and model folders."""
import os

import numpy as np
import pytest

import vorn
from references import assert_close

HEADER = """program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3510.2.1"}, {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""}, {"coremltools-version", "9.0"}})]
{
"""

# Inputs declared out of alphabetical order (x, bias, offset); y = x * w + bias
# split into s_0 (4 channels) and s_1 (12); idx the positions of the two
# largest of each row of x; offset returned as it came.
MODEL = HEADER + """    func main<ios18>(tensor<fp16, [1, 16, 1, 16]> x, tensor<fp16, [1, 16, 1, 1]> bias, tensor<int32, [3]> offset) {
        tensor<fp16, [1, 16, 1, 16]> w = const()[name=string("w"), val=tensor<fp16, [1, 16, 1, 16]>(BLOBFILE(path=string("@model_path/weights/w.bin"), offset=uint64(64)))];
        tensor<fp16, [1, 16, 1, 16]> p = mul(x=x, y=w)[name=string("p")];
        tensor<fp16, [1, 16, 1, 16]> y = add(x=p, y=bias)[name=string("y")];
        int32 ax = const()[name=string("ax"), val=int32(1)];
        tensor<int32, [2]> sizes = const()[name=string("sizes"), val=tensor<int32, [2]>([4,12])];
        tensor<fp16, [1, 4, 1, 16]> s_0, tensor<fp16, [1, 12, 1, 16]> s_1 = split(axis=ax, split_sizes=sizes, x=y)[name=string("sp")];
        int32 k = const()[name=string("k"), val=int32(2)];
        int32 last = const()[name=string("last"), val=int32(3)];
        (tensor<fp16, [1, 16, 1, 2]> top, tensor<int32, [1, 16, 1, 2]> idx) = topk(x=x, k=k, axis=last)[name=string("tk")];
    } -> (s_1, idx, s_0, offset);
}
"""

rng = np.random.default_rng(20)
W = rng.uniform(-2, 2, 256).astype(np.float16)


def model():
    return vorn.compile_mil_with_weights(MODEL, {"w.bin": W})


def inputs():
    x = rng.permutation(256).reshape(1, 16, 1, 16).astype(np.float32) / 8 - 16  # distinct, exact in fp16
    return {"x": x, "bias": rng.standard_normal((1, 16, 1, 1)), "offset": np.array([7, -1, 1 << 20])}


def reference(given):
    """float64 NumPy, with the fp16 rounding after each operation the engine does."""
    x = np.asarray(given["x"], np.float16).astype(np.float64)
    p = (x * W.reshape(1, 16, 1, 16).astype(np.float64)).astype(np.float16).astype(np.float64)
    y = p + np.asarray(given["bias"], np.float16).astype(np.float64)
    idx = np.argsort(-x, axis=3, kind="stable")[..., :2]
    return {"s_0": y[:, :4], "s_1": y[:, 4:], "idx": idx, "offset": np.asarray(given["offset"])}


def test_inputs_and_outputs_are_described_in_declared_order():
    m = model()
    assert m.inputs == [("x", (1, 16, 1, 16), np.float16), ("bias", (1, 16, 1, 1), np.float16),
                        ("offset", (3,), np.int32)]
    assert [(o.name, o.shape, o.dtype) for o in m.outputs] == [
        ("s_1", (1, 12, 1, 16), np.float16), ("idx", (1, 16, 1, 2), np.int32),
        ("s_0", (1, 4, 1, 16), np.float16), ("offset", (3,), np.int32)]
    assert isinstance(m.outputs[0], vorn.TensorInfo) and m.outputs[0].dtype == np.dtype(np.float16)


def test_predict_by_name_against_float64():
    m, given = model(), inputs()
    got = m.predict(given)
    assert list(got) == ["s_1", "idx", "s_0", "offset"]
    want = reference(given)
    for info in m.outputs:
        assert got[info.name].shape == info.shape and got[info.name].dtype == info.dtype
    assert_close(got["s_0"], want["s_0"], rtol=1e-3, atol=1e-3)
    assert_close(got["s_1"], want["s_1"], rtol=1e-3, atol=1e-3)
    assert np.array_equal(got["idx"], want["idx"])
    assert np.array_equal(got["offset"], want["offset"])
    # Keyword arguments, alone or beside a dict, give the same bits.
    by_keywords = m.predict(**given)
    mixed = m.predict({"x": given["x"]}, bias=given["bias"], offset=given["offset"])
    for name in got:
        assert np.array_equal(by_keywords[name], got[name]) and np.array_equal(mixed[name], got[name])


def test_run_keeps_binding_by_position_with_the_declared_sizes():
    # run converts every input to fp16: give it the program without the int32 input
    text = MODEL.replace(", tensor<int32, [3]> offset", "").replace(", offset);", ");")
    m, given = vorn.compile_mil_with_weights(text, {"w.bin": W}), inputs()
    s_1, idx, s_0 = m.run([given["x"], given["bias"]], [192, 64, 64])
    by_name = m.predict(x=given["x"], bias=given["bias"])
    assert np.array_equal(s_1, by_name["s_1"].ravel()) and np.array_equal(s_0, by_name["s_0"].ravel())
    assert np.array_equal(idx.view(np.int32)[:32], by_name["idx"].ravel())


def test_arrays_of_another_layout_or_type_are_converted():
    m, given = model(), inputs()
    want = m.predict(given)
    wide = np.zeros((1, 16, 1, 32), np.float16)
    wide[..., ::2] = given["x"]
    converted = dict(given, x=wide[..., ::2], offset=[7, -1, 1 << 20], bias=given["bias"].astype(">f8"))
    assert not converted["x"].flags.c_contiguous
    got = m.predict(converted)
    for name in want:
        assert np.array_equal(got[name], want[name]), name
    # float32 values for the fp16 input, contiguous or strided, round as NumPy rounds them.
    wide32 = np.zeros((1, 16, 1, 32), np.float32)
    wide32[..., ::2] = given["x"] + np.float32(2**-12)  # between fp16 neighbours for |x| >= 2
    for x in (wide32[..., ::2], np.ascontiguousarray(wide32[..., ::2])):
        got = m.predict(dict(given, x=x))
        again = m.predict(dict(given, x=x.astype(np.float16)))
        for name in want:
            assert np.array_equal(got[name], again[name]), name


@pytest.mark.parametrize("change, error, message", [
    (lambda g: g.pop("bias"), ValueError, "input 'bias' is missing (expected shape (1, 16, 1, 1))"),
    (lambda g: g.update(scale=np.ones(3)), ValueError, "unexpected input 'scale'; the program's inputs are "
                                                       "'x', 'bias', 'offset'"),
    (lambda g: g.update(x=np.ones((16, 16))), ValueError, "input 'x' has shape (16, 16), expected (1, 16, 1, 16)"),
    (lambda g: g.update(offset=np.ones(4, np.int32)), ValueError, "input 'offset' has shape (4,), expected (3,)"),
    (lambda g: g.update(offset=np.array([1.5, 2, 3])), TypeError,
     "input 'offset' of dtype float64 cannot be converted to int32"),
    (lambda g: g.update(x=np.full((1, 16, 1, 16), "a")), TypeError, "input 'x' of dtype <U1 cannot be converted"),
    (lambda g: g.update(x=np.zeros((1, 16, 1, 16), complex)), TypeError, "dtype complex128 cannot be converted"),
])
def test_bad_inputs_are_refused_naming_the_input(change, error, message):
    m, given = model(), inputs()
    change(given)
    with pytest.raises(error) as raised:
        m.predict(given)
    assert message in str(raised.value)


def test_inputs_given_twice_or_not_as_a_dict_are_refused():
    m, given = model(), inputs()
    with pytest.raises(ValueError, match="input 'x' is given twice"):
        m.predict(given, x=given["x"])
    with pytest.raises(TypeError, match="inputs must be a dict"):
        m.predict([given["x"], given["bias"], given["offset"]])


def test_save_load_predict_gives_the_same_bits(tmp_path):
    m, given = model(), inputs()
    want = m.predict(given)
    m.save(tmp_path / "model")
    assert sorted(os.listdir(tmp_path / "model")) == ["model.mil", "weights"]
    assert (tmp_path / "model" / "model.mil").read_text() == MODEL
    loaded = vorn.load(tmp_path / "model")
    assert loaded.inputs == m.inputs and loaded.outputs == m.outputs
    got = loaded.predict(given)
    for name in want:
        assert got[name].dtype == want[name].dtype and np.array_equal(got[name], want[name]), name


@pytest.mark.parametrize("spoil, message", [
    (lambda f: (f / "weights" / "w.bin").unlink(), "weights/w.bin is missing"),
    (lambda f: (f / "model.mil").write_text(MODEL.replace("weights/w.bin", "weights/../w.bin")),
     "the weight path '@model_path/weights/../w.bin' does not name a file below @model_path/weights/"),
    (lambda f: (f / "weights" / "w.bin").write_bytes(b"\0" * 40), "shorter than the 64-byte storage header"),
])
def test_broken_folders_are_refused(tmp_path, spoil, message):
    model().save(str(tmp_path))
    spoil(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        vorn.load(str(tmp_path))
    assert "load failed: libvorn_mil_load: " in str(raised.value) and message in str(raised.value)
