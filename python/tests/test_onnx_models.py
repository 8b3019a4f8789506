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
