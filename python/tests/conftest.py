"""pytest set-up for the vorn module's tests: the module is imported from the
build tree (build/python, or $VORN_BUILD_DIR/python) when it is not installed."""
import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parents[2]
_build = pathlib.Path(os.environ.get("VORN_BUILD_DIR", _root / "build")) / "python"
if _build.is_dir() and str(_build) not in sys.path:
    sys.path.insert(0, str(_build))
