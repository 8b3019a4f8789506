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
