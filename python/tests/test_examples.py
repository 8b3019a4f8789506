"""Every Python example in examples/ runs in its quick mode and succeeds (each
checks its own results against float64 NumPy and exits non-zero otherwise)."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import vorn

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd=None):
    env = dict(os.environ, VORN_EXAMPLES_QUICK="1",
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(vorn.__file__).parent),
                                           os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_every_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(
        ["mlp_block.py", "mil_probe.py", "single_ops.py", "custom_activation.py", "model_folder.py",
         "onnx_model.py"])


def test_mlp_block_reports_and_writes_its_picture(tmp_path):
    out = run_example("mlp_block.py", "--out", str(tmp_path))
    for line in ("partition:", "group 0: MIL", "MATMUL", "compile ", "largest error against float64",
                 "ane_energy_units"):
        assert line in out, out
    dot = (tmp_path / "mlp_block.dot").read_text()
    assert dot.startswith("digraph partition {")
    assert (tmp_path / "mlp_block.svg").exists() == bool(shutil.which("dot"))


@pytest.mark.parametrize("name, shown", [
    ("mil_probe.py", "largest error against float64"),
    ("single_ops.py", "CPU fallback"),
    ("custom_activation.py", "linear segments"),
    ("model_folder.py", "same bits True"),
    ("onnx_model.py", "largest error against PyTorch float32"),
])
def test_example_runs(name, shown):
    assert shown in run_example(name)
