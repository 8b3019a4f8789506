"""Graph and CompiledGraph: building, compiling and running graphs, output
allocation with and without stored shapes, the int32 and float32 weights of
PIXEL_SHUFFLE and PWL_ACTIVATION, and the builder's errors."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import vorn
from references import assert_close, gelu

rng = np.random.default_rng(5)


def fp16(a):
    return np.asarray(a, dtype=np.float16).astype(np.float64)


def projection(x, w):
    """A MATMUL node: x is [IC, S], w is IC x OC."""
    return fp16(w).T @ fp16(x)


def test_docstring_example_returns_each_output_at_its_own_size():
    # 512 channels in, 256 out: the output is not the size of the input
    W = 0.05 * rng.standard_normal((512, 256))
    g = vorn.Graph()
    x = g.add_input("x", [1, 512, 1, 128])
    t = g.add_op(vorn.MATMUL, [x], [1, 256, 1, 128], weights=W)
    t = g.add_op(vorn.GELU, [t], [1, 256, 1, 128])
    g.mark_output(t)
    cg = g.compile()
    xi = rng.standard_normal((512, 128)).astype(np.float16)
    y = cg(xi)
    assert y.shape == (256 * 128,) and y.dtype == np.float16
    assert_close(y.reshape(256, 128), gelu(projection(xi, W)), rtol=2e-2, atol=1e-2)


def test_single_output_of_the_input_size_without_stored_shapes():
    g = vorn.Graph()
    x = g.add_input("x", [1, 64, 1, 32])
    g.mark_output(g.add_op(vorn.GELU, [x], [1, 64, 1, 32]))
    xi = rng.standard_normal((64, 32)).astype(np.float32)  # converted to fp16
    y = g.compile()(xi)
    assert y.shape == (2048,) and y.dtype == np.float16
    assert_close(y, gelu(fp16(xi)).ravel(), rtol=1e-2, atol=2e-3)


@pytest.fixture(scope="module")
def two_outputs():
    """x [1, 512, 1, 128] projected to 256 and to 128 channels, both marked."""
    w1 = 0.05 * rng.standard_normal((512, 256))
    w2 = 0.05 * rng.standard_normal((512, 128))
    g = vorn.Graph()
    x = g.add_input("x", [1, 512, 1, 128])
    g.mark_output(g.add_op(vorn.MATMUL, [x], [1, 256, 1, 128], weights=w1))
    g.mark_output(g.add_op(vorn.MATMUL, [x], [1, 128, 1, 128], weights=w2), "second")
    xi = rng.standard_normal((512, 128)).astype(np.float16)
    return g, xi, projection(xi, w1), projection(xi, w2)


def test_two_outputs_with_and_without_stored_shapes(two_outputs):
    g, xi, want1, want2 = two_outputs
    cg = g.compile()
    a, b = cg(xi)
    assert a.shape == (256 * 128,) and b.shape == (128 * 128,)
    cg.set_output_shapes([[1, 256, 1, 128], [1, 128, 1, 128]])
    out = cg(xi)
    assert isinstance(out, list) and [o.shape for o in out] == [(1, 256, 1, 128), (1, 128, 1, 128)]
    assert all(o.dtype == np.float16 for o in out)
    assert_close(out[0].reshape(256, 128), want1, rtol=1e-2, atol=1e-2)
    assert_close(out[1].reshape(128, 128), want2, rtol=1e-2, atol=1e-2)
    # shapes belong to one compiled graph; another compile starts without any
    assert g.compile()(xi)[0].shape == (256 * 128,)
    cg.set_output_shapes([])
    assert cg(xi)[1].shape == (128 * 128,)


def test_stored_shapes_that_do_not_fit_the_outputs_are_refused(two_outputs):
    g, xi, _, _ = two_outputs
    cg = g.compile()
    cg.set_output_shapes([[1, 256, 1, 128]])
    with pytest.raises(ValueError, match=r"^set_output_shapes gave 1 shapes, the graph has 2 outputs$"):
        cg(xi)
    cg.set_output_shapes([[1, 256, 1, 128], [1, 128, 1, 64]])
    with pytest.raises(ValueError, match=r"^graph output 1 of shape \[1, 128, 1, 128\] set as \[1, 128, 1, 64\]: "
                                         r"expected 16384 elements, got 8192$"):
        cg(xi)
    cg.set_output_shapes([[1, 256, 1, 128], [1, -128, 1, -128]])
    with pytest.raises(ValueError, match="negative dimension"):
        cg(xi)


def test_one_stored_shape_returns_one_array_of_that_shape():
    g = vorn.Graph()
    x = g.add_input("x", [1, 32, 1, 16])
    g.mark_output(g.add_op(vorn.RELU, [x], [1, 32, 1, 16]))
    cg = g.compile()
    cg.set_output_shapes([[1, 64, 1, 8]])  # any shape of the output's 512 elements
    xi = rng.standard_normal((32, 16)).astype(np.float16)
    y = cg(xi)
    assert isinstance(y, np.ndarray) and y.shape == (1, 64, 1, 8)
    assert np.array_equal(y.ravel(), np.maximum(xi, 0).ravel())


def test_several_inputs_in_the_order_they_were_added():
    g = vorn.Graph()
    a = g.add_input("a", [1, 16, 1, 32])
    b = g.add_input("b", [1, 16, 1, 32])
    g.mark_output(g.add_op(vorn.SUB, [a, b], [1, 16, 1, 32]))
    cg = g.compile()
    ai, bi = rng.standard_normal((2, 16, 32))
    for call in (lambda: cg([ai, bi]), lambda: cg((ai, bi))):
        assert_close(call(), (fp16(ai) - fp16(bi)).ravel(), rtol=2**-10, atol=0)
    with pytest.raises(ValueError, match=r"^graph takes 2 inputs, got 1$"):
        cg(ai)
    with pytest.raises(ValueError, match=r"^graph input 1 of shape \[1, 16, 1, 32\]: expected 512 elements, got 496$"):
        cg([ai, bi[:, :31]])


def test_pixel_shuffle_factor_passes_as_an_int32():
    g = vorn.Graph()
    x = g.add_input("x", [1, 32, 1, 16])
    g.mark_output(g.add_op(vorn.PIXEL_SHUFFLE, [x], [1, 16, 1, 32], weights=np.array([2], np.int32)))
    xi = rng.standard_normal((32, 16)).astype(np.float16)
    # input channel c*2 + i at position s lands in channel c at position s*2 + i
    want = xi.reshape(16, 2, 16).transpose(0, 2, 1).reshape(16, 32)
    assert np.array_equal(g.compile()(xi).reshape(16, 32), want)


def test_piecewise_linear_activation_through_both_builders():
    x_min, x_max = -4.0, 4.0
    grid = np.linspace(x_min, x_max, 33)
    samples = np.tanh(grid).astype(np.float32)
    g = vorn.Graph()
    x = g.add_input("x", [1, 16, 1, 64])
    g.mark_output(g.add_pwl_activation(x, [1, 16, 1, 64], x_min, x_max, samples))
    weights = np.concatenate([[x_min, x_max], samples]).astype(np.float32)
    g.mark_output(g.add_op(vorn.PWL_ACTIVATION, [x], [1, 16, 1, 64], weights=weights))
    xi = rng.uniform(-3.9, 3.9, (16, 64)).astype(np.float16)
    want = np.interp(fp16(xi), grid, samples.astype(np.float64))
    for y in g.compile()(xi):
        assert_close(y.reshape(16, 64), want, rtol=4e-3, atol=2e-3)


def test_builder_errors_are_value_errors_with_the_last_error():
    g = vorn.Graph()
    x = g.add_input("x", [1, 32, 1, 16])
    cases = [
        (lambda: g.add_input("y", [1, 64, 1, 8]),
         "add_input failed: libvorn_graph_add_input: ANE: S must be > 0 and multiple of 16, got 8"),
        (lambda: g.add_op(vorn.GELU, [7], [1, 32, 1, 16]),
         "add_op failed: libvorn_graph_add_op: add_op: input tensor id 7 is out of range (have 1 tensors)"),
        (lambda: g.mark_output(9),
         "mark_output failed: libvorn_graph_mark_output: mark_output: tensor id 9 is out of range"),
        (lambda: g.add_pwl_activation(x, [1, 32, 1, 16], 0.0, 1.0, np.zeros(1, np.float32)),
         "add_pwl_activation failed: libvorn_graph_add_pwl_activation: need at least 2 sample points"),
        (lambda: g.add_input("y", [1, 64, 16]), "shape must be a list of 4 ints [batch, channels, height, seq]"),
        (lambda: g.add_op(vorn.GELU, [x], [1, 32, 16]), "shape must be a list of 4 ints [batch, channels, height, seq]"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    # the samples are converted before the shape is looked at
    with pytest.raises(ValueError, match="could not convert"):
        g.add_pwl_activation(x, [1, 32], 0.0, 1.0, np.array(["a", "b"]))
    with pytest.raises(TypeError):
        g.add_pwl_activation(x, [1, 32, 1, 16], 0.0, 1.0, [0.0, 1.0])
    with pytest.raises(TypeError):
        g.add_op(vorn.GELU, ["x"], [1, 32, 1, 16])


def test_compile_failure_is_a_runtime_error():
    g = vorn.Graph()
    x = g.add_input("x", [1, 32, 1, 16])
    g.mark_output(g.add_op(vorn.CAST, [x], [1, 32, 1, 16]))
    with pytest.raises(RuntimeError) as e:
        g.compile()
    assert str(e.value) == ("graph compile failed: libvorn_graph_compile: compilation failed: "
                            "MilBackend::node_to_fragment: unsupported op 8")


def test_only_graph_is_constructible_from_python():
    assert isinstance(vorn.Graph(), vorn.Graph)
    with pytest.raises(TypeError):
        vorn.CompiledGraph()


class _Interrupt(Exception):
    pass


# Ctrl-C reaches a running graph between its groups: the run stops there (the
# library's error names the group) instead of running to its end first.
def test_sigint_stops_a_run_between_groups():
    C, S = 768, 256
    rng = np.random.default_rng(3)
    w = (rng.standard_normal((C, C)) / np.sqrt(C)).astype(np.float16)
    g = vorn.Graph()
    t = g.add_input("x", [1, C, 1, S])
    for i in range(8):  # each marked output ends a group
        t = g.add_op(vorn.MATMUL, [t], [1, C, 1, S], weights=w)
        g.mark_output(t, f"y{i}")
    cg = g.compile()
    x = rng.standard_normal((C, S)).astype(np.float16)
    start = time.monotonic()
    cg(x)
    full = time.monotonic() - start

    def interrupt(signum, frame):
        raise _Interrupt()

    previous = signal.signal(signal.SIGINT, interrupt)
    try:
        timer = threading.Timer(full / 4, os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            with pytest.raises(_Interrupt):
                cg(x)
                time.sleep(5)  # a signal that came after the run still ends up here
        finally:
            timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert "interrupted before group" in vorn.last_error()
