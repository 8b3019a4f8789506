"""The README's quick starts run as written: its Python block under the built
module, its C block compiled with its own command line."""
import os
import pathlib
import re
import subprocess
import sys

import vorn

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
BUILD = pathlib.Path(vorn.__file__).resolve().parents[1]  # the module sits in BUILD/python


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", README, re.S | re.M)


def test_the_two_commands_come_first():
    first = re.search(r"^```\n(.*?)^```", README, re.S | re.M).group(1)
    assert [line.split()[0] for line in first.splitlines()] == ["scripts/demo", "scripts/test"]
    assert README.index(first) < README.index("##")


def test_python_quick_start(tmp_path):
    (code,) = blocks("python")
    script = tmp_path / "quickstart.py"
    script.write_text(code)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vorn.__file__).parent))
    done = subprocess.run([sys.executable, str(script)], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    error = float(re.search(r"largest error: (\S+)", done.stdout).group(1))
    assert error < 1e-2, done.stdout
    assert "subgraph cluster_0" in done.stdout and "(64, 32)" in done.stdout


def test_c_quick_start(tmp_path):
    (code,) = blocks("c")
    (command,) = blocks("sh")
    (tmp_path / "quickstart.c").write_text(code)
    # The command is written for the repository root: give it the same view.
    (tmp_path / "include").symlink_to(ROOT / "include")
    (tmp_path / "build").symlink_to(BUILD)
    done = subprocess.run(["bash", "-c", command], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    got, want = re.search(r"c\[0\]\[0\] = (\S+) \(expected (\S+)\)", done.stdout).groups()
    assert float(got) == float(want), done.stdout
