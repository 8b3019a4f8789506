"""The module itself: import, docstring, version, constants and the settings
and query functions."""
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorn

OP_NAMES = """MATMUL CONV2D LAYER_NORM GELU SOFTMAX ADD MUL TRANSPOSE CAST SILU RMSNORM LAYERNORM
AVG_POOL MAX_POOL LOGICAL_AND LOGICAL_OR LOGICAL_XOR REDUCE_PROD SCATTER GATHER SCATTER_ND
SCATTER_ALONG_AXIS NEG MOD SINH COSH TAN ASIN ACOS RESHAPE CONCAT SLICE_BY_INDEX REDUCE_SUM
REDUCE_MEAN REDUCE_MAX SUB REAL_DIV SQRT LOG RSQRT SELECT RELU TANH SIGMOID HARDSWISH LEAKY_RELU
ELU PIXEL_SHUFFLE PWL_ACTIVATION""".split()

FUNCTIONS_IN_ORDER = """available version last_error device_info shape_limits set_backend set_log_level
cache_flush cache_size_bytes CompiledOp compile compile_batch matmul matmul_f32 softmax gelu Graph
CompiledGraph CompiledMil compile_mil compile_mil_with_weights TensorInfo load load_onnx onnx_to_mil probe""".split()


def test_docstring_version_and_constants():
    assert vorn.__doc__ == (
        "\nvorn — Apple Neural Engine Python bindings (libvorn v0.8.2)\n\n"
        "Run ML graphs directly on the Apple Neural Engine from Python.\n"
        "Uses AppleNeuralEngine.framework via dlopen — private API, intentional.\n")
    assert vorn.__version__ == "0.8.2" == vorn.version()
    assert [getattr(vorn, name) for name in OP_NAMES] == list(range(49))
    assert (vorn.LAYER_NORM, vorn.LAYERNORM) == (2, 11)
    levels = [vorn.LOG_SILENT, vorn.LOG_ERROR, vorn.LOG_WARN, vorn.LOG_INFO, vorn.LOG_DEBUG]
    assert levels == [0, 1, 2, 3, 4]


def test_members_in_order_of_definition():
    names = [n for n in vars(vorn) if n in FUNCTIONS_IN_ORDER]
    assert names == FUNCTIONS_IN_ORDER
    constants = [n for n in vars(vorn) if n.isupper()]
    assert constants == OP_NAMES + ["LOG_SILENT", "LOG_ERROR", "LOG_WARN", "LOG_INFO", "LOG_DEBUG"]
    keys = list(vars(vorn))  # the import system adds __file__ and others afterwards
    assert keys.index("__version__") == keys.index("LOG_DEBUG") + 1


def test_type_stubs_name_exactly_the_public_members():
    stub = pathlib.Path(vorn.__file__).with_name("vorn.pyi")
    assert stub.is_file(), "vorn.pyi is not beside the module"
    import ast
    tree = ast.parse(stub.read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    public = {n for n in vars(vorn) if not n.startswith("_")} | {"__version__"}
    assert public == declared


def _libvorn_path():
    return next(pathlib.Path(vorn.__file__).resolve().parents[1].joinpath("src").glob("libvorn.so.0"))


def test_import_selects_the_error_log_level():
    # The library is silenced through its C API before the module is imported;
    # importing must bring back the error level, which logs the failed compile.
    script = textwrap.dedent(f"""
        import ctypes, sys
        lib = ctypes.CDLL({str(_libvorn_path())!r})
        lib.libvorn_set_log_level(0)
        lib.libvorn_set_backend(b"nonsense")
        sys.stderr.write("--import--\\n"); sys.stderr.flush()
        import vorn
        lib.libvorn_set_backend(b"still nonsense")
    """)
    env = {"PYTHONPATH": str(pathlib.Path(vorn.__file__).parent)}
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    before, after = run.stderr.split("--import--\n")
    assert before == ""
    assert after == "[libvorn:ERROR] Unknown backend 'still nonsense', use 'ane', 'cpu', or NULL\n"


def test_queries():
    assert vorn.available() is True
    info = vorn.device_info()
    assert list(info) == ["architecture", "core_count", "num_anes", "available"]
    assert isinstance(info["architecture"], str) and info["architecture"]
    assert info["core_count"] > 0 and info["num_anes"] > 0 and info["available"] is True
    limits = vorn.shape_limits()
    assert list(limits) == ["max_seq", "max_channels", "seq_alignment"]
    assert limits["max_seq"] >= 65536 and limits["max_channels"] == 16384
    assert isinstance(vorn.last_error(), str)


def test_set_backend_takes_none_ane_and_cpu_and_refuses_the_rest():
    try:
        with pytest.raises(ValueError):
            vorn.set_backend("gpu")
        with pytest.raises(TypeError):
            vorn.set_backend(1)
        vorn.set_backend("cpu")
        a = np.arange(6, dtype=np.float16).reshape(2, 3)
        assert np.array_equal(vorn.matmul(a, a.T), (a.astype(np.float64) @ a.T).astype(np.float16))
    finally:
        vorn.set_backend(None)


def test_set_log_level(capfd):
    try:
        vorn.set_log_level(vorn.LOG_SILENT)
        with pytest.raises(RuntimeError):
            vorn.compile(-1, [1, 8, 1, 32])
        assert capfd.readouterr().err == ""
        vorn.set_log_level(1.0)  # anything int() takes
        with pytest.raises(RuntimeError):
            vorn.compile(-1, [1, 8, 1, 32])
        assert capfd.readouterr().err == "[libvorn:ERROR] op -1 not supported\n"
    finally:
        vorn.set_log_level(vorn.LOG_ERROR)


def test_cache_size_and_flush():
    op = vorn.compile(vorn.SILU, [1, 48, 1, 32])
    assert vorn.cache_size_bytes() > 0
    vorn.cache_flush()
    assert vorn.cache_size_bytes() == 0
    # a handle keeps its program after the flush
    x = np.linspace(-3, 3, 48 * 32).reshape(48, 32)
    y = op.execute(x, [1, 48, 1, 32])
    want = x / (1 + np.exp(-x))
    assert np.max(np.abs(y.astype(np.float64) - want.ravel())) < 1e-2
