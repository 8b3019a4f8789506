"""vorn.compile, vorn.compile_batch and CompiledOp."""
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import vorn
from references import assert_close, gelu, rms_norm_channels

SHAPE_ERROR = "shape must be a list of 4 ints [batch, channels, height, seq]"
rng = np.random.default_rng(7)


def test_execute_returns_a_flat_float16_array_of_the_shape():
    x = rng.standard_normal((64, 32))  # float64: converted to fp16 on the way in
    y = vorn.compile(vorn.GELU, [1, 64, 1, 32]).execute(x, [1, 64, 1, 32])
    assert y.shape == (2048,) and y.dtype == np.float16
    assert_close(y, gelu(x.astype(np.float16)).ravel(), rtol=1e-2, atol=2e-3)


def test_execute2_takes_x0_then_x1():
    x0 = rng.standard_normal((16, 48)).astype(np.float32)
    x1 = rng.standard_normal((16, 48)).astype(np.float32)
    op = vorn.compile(vorn.MUL, (1, 16, 1, 48))  # any sequence of ints is a shape
    z = op.execute2(x0, x1, [1, 16, 1, 48])
    assert z.shape == (768,) and z.dtype == np.float16
    want = x0.astype(np.float16).astype(np.float64) * x1.astype(np.float16)
    assert_close(z, want.ravel(), rtol=2**-10, atol=0)


def test_weights_are_converted_to_fp16():
    c, s = 32, 16
    scale = np.linspace(0.5, 2.0, c)  # float64, 8 bytes a value before conversion
    x = rng.standard_normal((c, s)).astype(np.float16)
    y = vorn.compile(vorn.RMSNORM, [1, c, 1, s], weights=scale).execute(x, [1, c, 1, s])
    assert_close(y.reshape(c, s), rms_norm_channels(x, scale.astype(np.float16)), rtol=1e-2, atol=1e-3)


@pytest.mark.parametrize("call", [
    lambda: vorn.compile(vorn.MATMUL, [1, 64, 1], None),
    lambda: vorn.compile(vorn.GELU, [1, 1, 64, 1, 64]),
    lambda: vorn.compile_batch([(vorn.GELU, [1, 64, 64], None)]),
    lambda: vorn.compile(vorn.GELU, [1, 64, 1, 64]).execute(np.zeros(4096), [64, 64]),
    lambda: vorn.compile(vorn.ADD, [1, 64, 1, 64]).execute2(np.zeros(4096), np.zeros(4096), [1, 64, 64]),
])
def test_shapes_of_other_than_four_entries_are_refused(call):
    with pytest.raises(ValueError, match=r"^shape must be a list of 4 ints \[batch, channels, height, seq\]$"):
        call()


def test_inputs_of_another_size_than_the_shape_are_refused_before_the_library_reads_them():
    op = vorn.compile(vorn.GELU, [1, 64, 1, 32])
    for wrong in (np.zeros(64 * 31), np.zeros(64 * 33)):
        with pytest.raises(ValueError, match=rf"^execute with shape \[1, 64, 1, 32\]: expected 2048 elements, "
                                             rf"got {wrong.size}$"):
            op.execute(wrong, [1, 64, 1, 32])
    add = vorn.compile(vorn.ADD, [1, 16, 1, 16])
    with pytest.raises(ValueError, match=r"^execute2: x1 with shape \[1, 16, 1, 16\]: expected 256 elements, got 255$"):
        add.execute2(np.zeros(256), np.zeros(255), [1, 16, 1, 16])


def test_library_failures_are_runtime_errors_with_the_last_error():
    with pytest.raises(RuntimeError) as e:
        vorn.compile(vorn.CAST, [1, 64, 1, 64])
    assert str(e.value) == "compile failed: CAST not supported via libvorn_compile"
    with pytest.raises(RuntimeError, match=r"^compile failed: .*S must be > 0 and multiple of 16, got 8"):
        vorn.compile(vorn.GELU, [1, 64, 1, 8])
    # a shape of the same element count as the program's but another layout
    op = vorn.compile(vorn.GELU, [1, 64, 1, 32])
    with pytest.raises(RuntimeError, match=r"^execute failed: libvorn_execute: "):
        op.execute(np.zeros(4096), [1, 64, 1, 64])
    add = vorn.compile(vorn.ADD, [1, 16, 1, 16])
    with pytest.raises(RuntimeError, match=r"^execute2 failed: libvorn_execute2: "):
        add.execute2(np.zeros(512), np.zeros(512), [1, 32, 1, 16])


def silu(x):
    x = np.asarray(x, dtype=np.float64)
    return x / (1.0 + np.exp(-x))


def program_files():
    # The compiled program files in this process's private directory, under
    # the temporary directory the library read once at its first compile.
    found = set()
    for base in {os.environ.get("TMPDIR", "/tmp"), "/tmp"}:
        for private in Path(base).glob("libvorn-*"):
            if str(os.getpid()) in private.name.split("-"):
                found.update(private.glob("*/model.hwx"))
    return found


def test_delta_reload_runs_the_program_file_on_disk():
    # A shape no other test compiles: each op's program file is the one that
    # appears with its compile; the GELU's is replaced below.
    shape = [1, 56, 1, 48]
    x = rng.standard_normal((56, 48)).astype(np.float16)
    ops, files = {}, {}
    for name, op in (("gelu", vorn.GELU), ("silu", vorn.SILU)):
        before = program_files()
        ops[name] = vorn.compile(op, shape)
        [files[name]] = program_files() - before
    try:
        assert ops["gelu"].delta_reload() is None
        assert_close(ops["gelu"].execute(x, shape), gelu(x).ravel(), rtol=1e-2, atol=2e-3)
        # The SiLU's compiled file in the GELU's place runs only after a reload.
        shutil.copyfile(files["silu"], files["gelu"])
        assert_close(ops["gelu"].execute(x, shape), gelu(x).ravel(), rtol=1e-2, atol=2e-3)
        assert ops["gelu"].delta_reload() is None
        assert_close(ops["gelu"].execute(x, shape), silu(x).ravel(), rtol=1e-2, atol=2e-3)
        # Without a program file the reload fails with the engine's reason.
        files["gelu"].unlink()
        with pytest.raises(RuntimeError) as e:
            ops["gelu"].delta_reload()
        assert str(e.value) == ("delta_reload failed: libvorn_delta_reload failed: ane_delta_reload: load failed: "
                                f"no compiled program (.hwx) in {files['gelu'].parent}")
    finally:
        ops.clear()
        vorn.cache_flush()


def test_arguments_of_the_wrong_type():
    op = vorn.compile(vorn.GELU, [1, 64, 1, 32])
    for call in (lambda: op.execute([0.0] * 2048, [1, 64, 1, 32]),  # a list, not an array
                 lambda: vorn.compile("GELU", [1, 64, 1, 32]),
                 lambda: vorn.compile_batch((vorn.GELU, [1, 64, 1, 64], None))):  # a tuple, not a list
        with pytest.raises(TypeError):
            call()


def test_compile_batch_reports_a_failed_entry_as_none():
    ops = vorn.compile_batch([(vorn.GELU, [1, 64, 1, 64], None), [vorn.CAST, (1, 64, 1, 64), None],
                              (vorn.RMSNORM, [1, 16, 1, 16], np.ones(16))])
    assert isinstance(ops[0], vorn.CompiledOp) and ops[1] is None and isinstance(ops[2], vorn.CompiledOp)
    assert "CAST" in vorn.last_error()
    x = rng.standard_normal((64, 64)).astype(np.float16)
    assert_close(ops[0].execute(x, [1, 64, 1, 64]), gelu(x).ravel(), rtol=1e-2, atol=2e-3)
    assert vorn.compile_batch([]) == []


def test_compile_batch_entry_that_cannot_be_converted():
    with pytest.raises(RuntimeError):  # the binding layer's cast error
        vorn.compile_batch([(vorn.GELU, "not a shape", None)])
    with pytest.raises(RuntimeError):
        vorn.compile_batch([("GELU", [1, 64, 1, 64], None)])


def test_compiled_op_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        vorn.CompiledOp()
