"""vorn.probe: the program it writes for an operation, its attributes, its
cache by program text and its errors; and the partition picture of a graph."""
import re

import numpy as np
import pytest

import vorn


def test_docstring_example_runs_as_written():
    doc = vorn.probe.__doc__
    example = doc[doc.index("    import numpy"):]
    exec(compile("\n".join(line[4:] for line in example.splitlines()), "probe docstring", "exec"), {})


@pytest.mark.parametrize("op, inputs, attributes, output_shape, reference", [
    ("leaky_relu", {"x": np.linspace(-2, 2, 16).reshape(2, 8)}, {"alpha": 0.25}, None,
     lambda x: np.where(x > 0, x, 0.25 * x)),
    ("reduce_sum", {"x": np.linspace(-1, 3, 32).reshape(4, 8)}, {"axes": [1], "keep_dims": True}, [4, 1],
     lambda x: x.sum(axis=1, keepdims=True)),
    ("transpose", {"x": np.arange(12.0).reshape(3, 4)}, {"perm": (1, 0)}, [4, 3], lambda x: x.T),
    # parameters go in by name whatever the dict's order: x / y, not y / x
    ("real_div", {"y": np.full((2, 16), 4.0), "x": np.arange(32.0).reshape(2, 16)}, None, None,
     lambda y, x: x / y),
])
def test_operations_against_float64(op, inputs, attributes, output_shape, reference):
    halves = {k: np.asarray(v, dtype=np.float16) for k, v in inputs.items()}
    out, counters = vorn.probe(op, inputs, attributes, output_shape)
    want = reference(*(halves[k].astype(np.float64) for k in inputs))
    assert out.dtype == np.float16 and out.shape == want.shape
    np.testing.assert_allclose(out.astype(np.float64), want, rtol=2e-3, atol=2e-3)
    assert set(counters) == {"ane_bw_utilization", "avg_bw_state", "peak_bw_state", "ane_energy_units",
                             "throttle_ns", "available"}


def test_one_program_per_text():
    x = np.ones((1, 48), np.float16)
    vorn.probe("relu", {"x": x})
    programs = len(vorn._probe_programs)
    vorn.probe("relu", {"x": -x})
    assert len(vorn._probe_programs) == programs
    vorn.probe("relu", {"x": np.ones((1, 64), np.float16)})
    assert len(vorn._probe_programs) == programs + 1


def test_errors_name_the_place():
    x = np.ones((2, 16), np.float16)
    with pytest.raises(RuntimeError, match=r"model\.mil:\d+:\d+: unknown operation 'frobnicate'"):
        vorn.probe("frobnicate", {"x": x})
    with pytest.raises(RuntimeError, match=r"model\.mil:\d+:\d+: leaky_relu 'alpha'"):
        vorn.probe("leaky_relu", {"x": x}, {"alpha": "high"})
    with pytest.raises(TypeError, match="attribute alpha must be"):
        vorn.probe("leaky_relu", {"x": x}, {"alpha": object()})
    with pytest.raises(TypeError, match="attribute axes must be a list"):
        vorn.probe("reduce_sum", {"x": x}, {"axes": [1, 0.5]})
    with pytest.raises(ValueError, match="needs at least one input"):
        vorn.probe("relu", {})


def test_partition_picture_of_a_compiled_graph():
    g = vorn.Graph()
    x = g.add_input("x", [1, 32, 1, 16])
    t = g.add_op(vorn.MUL, [x, x], [1, 32, 1, 16])
    u = g.add_op(vorn.NEG, [x], [1, 32, 1, 16])
    y = g.add_op(vorn.ADD, [t, u], [1, 32, 1, 16])
    g.mark_output(y, "y")
    dot = g.compile().dot()
    assert dot.startswith("digraph partition {") and dot.endswith("}\n")
    labels = re.findall(r'label="(group \d+: \w+)"', dot)
    assert labels == [f"group {i}: MIL" for i in range(len(labels))] and labels
    assert sorted(re.findall(r'shape=box, label="(\w+)"', dot)) == ["ADD", "MUL", "NEG"]
    assert 'label="y [1, 32, 1, 16]"' in dot


# NumPy scalars are the values they hold, and an int where the operation takes
# a float is written as one (they were refused, or failed to compile).
@pytest.mark.parametrize("alpha", [0.25, np.float64(0.25), np.float32(0.25), np.float16(0.25)])
def test_float_attributes_take_numpy_scalars(alpha):
    x = np.linspace(-4, 4, 32).astype(np.float16).reshape(1, 32)
    out, _ = vorn.probe("leaky_relu", {"x": x}, {"alpha": alpha})
    want = np.where(x >= 0, x, 0.25 * x.astype(np.float64))
    np.testing.assert_allclose(out.astype(np.float64), want, rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize("alpha", [2, np.int64(2), np.int32(2)])
def test_float_attributes_take_ints(alpha):
    x = np.linspace(-4, 4, 32).astype(np.float16).reshape(1, 32)
    out, _ = vorn.probe("leaky_relu", {"x": x}, {"alpha": alpha})
    np.testing.assert_array_equal(out, np.where(x >= 0, x, 2 * x))


def test_int_and_bool_attributes_take_numpy_scalars():
    x = np.arange(32, dtype=np.float16).reshape(2, 16)
    out, _ = vorn.probe("reduce_sum", {"x": x}, {"axes": [np.int64(1)], "keep_dims": np.bool_(True)},
                        output_shape=(2, 1))
    np.testing.assert_array_equal(out, x.astype(np.float64).sum(axis=1, keepdims=True))


# Like the op cache, the programs probe keeps are bounded, and cache_flush()
# releases them.
def test_kept_programs_are_bounded_and_flushed():
    for n in range(1, 81):
        vorn.probe("relu", {"x": np.ones((1, n), np.float16)})
    assert 0 < len(vorn._probe_programs) <= 64
    vorn.cache_flush()
    assert len(vorn._probe_programs) == 0
    out, _ = vorn.probe("relu", {"x": -np.ones((1, 16), np.float16)})
    assert np.array_equal(out, np.zeros((1, 16), np.float16))
