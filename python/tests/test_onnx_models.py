"""Models exported from PyTorch, imported and run, against PyTorch float32."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

import onnx_models
import vorn

# fp16 inside: errors are measured against the output's own scale.
CASES = [
    ("gpt2_block", onnx_models.gpt2_block, 14, 5e-3),
    ("gpt2_block_opset17", onnx_models.gpt2_block, 17, 5e-3),
    ("small_resnet", onnx_models.small_resnet, 13, 5e-3),
    ("mobilenet_block", onnx_models.mobilenet_block, 14, 5e-3),
]


@pytest.mark.parametrize("name,build,opset,tolerance", CASES, ids=[c[0] for c in CASES])
def test_exported_model_matches_pytorch(tmp_path, name, build, opset, tolerance):
    model, inputs = build()
    path = onnx_models.export(model, inputs, tmp_path / f"{name}.onnx", opset)
    with torch.no_grad():
        want = model(*inputs.values()).numpy().astype(np.float64)
    program = vorn.load_onnx(path)
    got = program.predict({k: v.numpy() for k, v in inputs.items()})["y"]
    assert got.dtype == np.float32 and got.shape == want.shape
    scale = np.abs(want).max()
    assert np.abs(got - want).max() <= tolerance * scale, name


def test_transformer_patterns_are_fused(tmp_path):
    # LayerNorm and GELU as opset 14 spells them, and masked attention, each
    # become one MIL op; the result still matches PyTorch (above).
    model, inputs = onnx_models.gpt2_block(d=64, heads=2, seq=16, vocab=50)
    path = onnx_models.export(model, inputs, tmp_path / "block.onnx", 14)
    vorn.onnx_to_mil(path, tmp_path / "folder")
    text = (tmp_path / "folder" / "model.mil").read_text()
    assert text.count("= layer_norm(") == 3
    assert text.count("= gelu(") == 1 and "= erf(" not in text
    assert text.count("= scaled_dot_product_attention(") == 1 and "= softmax(" not in text
    # the four nn.Linear layers (MatMul then Add of the bias) become linear
    assert text.count("= linear(") == 4 and "= matmul(" not in text
    assert (tmp_path / "folder" / "weights" / "weight.bin").exists()
    loaded = vorn.load(tmp_path / "folder")
    with torch.no_grad():
        want = model(*inputs.values()).numpy()
    got = loaded.predict({"input_ids": inputs["input_ids"].numpy()})["y"]
    assert np.abs(got - want).max() <= 5e-3 * np.abs(want).max()


def test_load_onnx_takes_bytes_and_shapes(tmp_path):
    model, inputs = onnx_models.mobilenet_block(size=8)
    path = tmp_path / "mb.onnx"
    with torch.no_grad():
        torch.onnx.export(model, tuple(inputs.values()), str(path), input_names=["x"], output_names=["y"],
                          dynamic_axes={"x": {0: "batch"}, "y": {0: "batch"}}, opset_version=14)
    with pytest.raises(RuntimeError, match=r"input 'x' dimension 0 is symbolic \('batch'\): give its size"):
        vorn.load_onnx(path)
    x = np.random.default_rng(0).standard_normal((3, 16, 8, 8)).astype(np.float32)
    with torch.no_grad():
        want = model(torch.from_numpy(x)).numpy()
    for program in (vorn.load_onnx(path, shapes={"batch": 3}), vorn.load_onnx(path.read_bytes(), {"x": (3, 16, 8, 8)})):
        assert program.inputs[0].shape == (3, 16, 8, 8)
        got = program.predict({"x": x})["y"]
        assert np.abs(got - want).max() <= 5e-3 * np.abs(want).max()
    program.save(tmp_path / "saved")
    assert np.array_equal(vorn.load(tmp_path / "saved").predict({"x": x})["y"], program.predict({"x": x})["y"])
    with pytest.raises(RuntimeError, match="not an ONNX model"):
        vorn.load_onnx(b"\x08\x07garbage")
    with pytest.raises(RuntimeError, match="a size is given for 'bacth', which no input has"):
        vorn.load_onnx(path, shapes={"batch": 3, "bacth": 3})


def test_command_writes_the_folder_and_names_unmapped_ops(tmp_path):
    import subprocess
    import sys

    model, inputs = onnx_models.mobilenet_block(size=8)
    path = onnx_models.export(model, inputs, tmp_path / "mb.onnx", 14)
    env = {"PYTHONPATH": str(__import__("pathlib").Path(vorn.__file__).parent)}
    done = subprocess.run([sys.executable, "-m", "vorn.onnx", str(path), str(tmp_path / "out")], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "input x: float32 [1, 16, 8, 8]" in done.stdout and "output y: float32 [1, 16, 8, 8]" in done.stdout
    assert (tmp_path / "out" / "model.mil").exists()

    import onnx
    from onnx import helper, TensorProto
    graph = helper.make_graph([helper.make_node("Hardmax", ["a"], ["b"], name="hm"),
                               helper.make_node("Shrink", ["b"], ["c"], name="sh")], "g",
                              [helper.make_tensor_value_info("a", TensorProto.FLOAT, [2, 3])],
                              [helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, 3])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(tmp_path / "bad.onnx"))
    done = subprocess.run([sys.executable, "-m", "vorn.onnx", str(tmp_path / "bad.onnx"), str(tmp_path / "bad")],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert "node 'hm' (Hardmax), node 'sh' (Shrink)" in done.stderr


def test_group_normalization_of_opset_18():
    # The library here knows opset 17; GroupNormalization (scale and bias per
    # group, as opset 18 defines them) is read as InstanceNormalization over
    # the grouped input. Reference: float64 NumPy.
    import onnx
    from onnx import helper, numpy_helper, TensorProto

    rng = np.random.default_rng(3)
    n, c, h, w, groups, eps = 2, 6, 4, 5, 3, 1e-3
    scale = rng.uniform(0.5, 1.5, groups).astype(np.float32)
    bias = rng.uniform(-0.5, 0.5, groups).astype(np.float32)
    node = helper.make_node("GroupNormalization", ["x", "scale", "bias"], ["y"], num_groups=groups, epsilon=eps)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [n, c, h, w])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [n, c, h, w])],
                              [numpy_helper.from_array(scale, "scale"), numpy_helper.from_array(bias, "bias")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    x = rng.standard_normal((n, c, h, w)).astype(np.float32)
    got = vorn.load_onnx(model.SerializeToString()).predict({"x": x})["y"]
    g = x.astype(np.float64).reshape(n, groups, -1)
    norm = (g - g.mean(-1, keepdims=True)) / np.sqrt(g.var(-1, keepdims=True) + eps)
    want = (norm * scale[:, None] + bias[:, None]).reshape(n, c, h, w)
    assert np.abs(got - want).max() <= 1e-2


def test_model_computed_from_constants_alone_takes_no_inputs():
    # Range and ConstantOfShape from initialisers: every output folds, the
    # program has no inputs and predict takes none.
    from onnx import helper, numpy_helper, TensorProto

    nodes = [helper.make_node("Range", ["start", "limit", "delta"], ["r"]),
             helper.make_node("ConstantOfShape", ["shape"], ["c"],
                              value=numpy_helper.from_array(np.array([2.5], np.float32))),
             helper.make_node("Mul", ["r", "c"], ["y"])]
    inits = [numpy_helper.from_array(np.array(v, np.float32), n)
             for n, v in (("start", 1.0), ("limit", 4.0), ("delta", 0.5))]
    inits.append(numpy_helper.from_array(np.array([2, 6], np.int64), "shape"))
    graph = helper.make_graph(nodes, "g", [], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 6])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    program = vorn.load_onnx(model.SerializeToString())
    assert program.inputs == [] and [o.name for o in program.outputs] == ["y"]
    want = np.arange(1.0, 4.0, 0.5)[None, :] * np.full((2, 6), 2.5)
    got = program.predict({})["y"]
    assert got.dtype == np.float32 and np.array_equal(got, want)


class _AdditiveMaskAttention(torch.nn.Module):
    # Scores scaled by a multiplication and masked by an added float mask: the
    # other spelling of attention the fusion takes.
    def __init__(self, seq, d):
        super().__init__()
        self.q, self.k, self.v = (torch.nn.Linear(d, d) for _ in range(3))
        bias = torch.triu(torch.full((seq, seq), -1e4), diagonal=1)
        self.register_buffer("bias", bias)

    def forward(self, x):
        q, k, v = self.q(x), self.k(x), self.v(x)
        scores = (q @ k.transpose(-2, -1)) * 0.125 + self.bias
        return torch.softmax(scores, dim=-1) @ v


def test_attention_with_an_added_mask_and_another_scale_is_fused(tmp_path):
    torch.manual_seed(4)
    model = _AdditiveMaskAttention(16, 32).eval()
    x = torch.randn(2, 16, 32)
    path = onnx_models.export(model, {"x": x}, tmp_path / "att.onnx", 14)
    vorn.onnx_to_mil(path, tmp_path / "folder")
    assert "= scaled_dot_product_attention(" in (tmp_path / "folder" / "model.mil").read_text()
    with torch.no_grad():
        want = model(x).numpy()
    got = vorn.load(tmp_path / "folder").predict({"x": x.numpy()})["y"]
    assert np.abs(got - want).max() <= 5e-3 * np.abs(want).max()
