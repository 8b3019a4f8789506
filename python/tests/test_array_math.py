"""matmul, matmul_f32, softmax and gelu on NumPy arrays, on both of the
engine and the NumPy path where a function has both."""
import numpy as np
import pytest

import vorn
from references import assert_close, gelu, softmax_last_axis

rng = np.random.default_rng(11)


def test_matmul_f16_and_f32_against_float64():
    a = rng.standard_normal((40, 96))
    b = rng.standard_normal((96, 24))
    c = vorn.matmul(a, b)
    assert c.dtype == np.float16 and c.shape == (40, 24)
    a16, b16 = a.astype(np.float16).astype(np.float64), b.astype(np.float16).astype(np.float64)
    assert_close(c, a16 @ b16, rtol=4e-3, atol=4e-2)
    c32 = vorn.matmul_f32(a.astype(np.float32), b)
    assert c32.dtype == np.float32 and c32.shape == (40, 24)
    assert_close(c32, a16 @ b16, rtol=4e-3, atol=4e-2)


@pytest.mark.parametrize("matmul", [vorn.matmul, vorn.matmul_f32])
def test_matmul_argument_errors(matmul):
    two_d = np.zeros((4, 4))
    with pytest.raises(ValueError, match=r"^A: expected 2-D array, got ndim=3$"):
        matmul(np.zeros((2, 4, 4)), two_d)
    with pytest.raises(ValueError, match=r"^B: expected 2-D array, got ndim=1$"):
        matmul(two_d, np.zeros(4))
    with pytest.raises(ValueError, match=r"^A.shape\[1\] must equal B.shape\[0\]$"):
        matmul(np.zeros((4, 5)), np.zeros((4, 5)))
    with pytest.raises(TypeError):
        matmul([[1.0]], [[1.0]])


# (shape, runs on the engine). The engine normalises each of the R rows over
# its L values after a transpose, so L is bounded by the channel limit (16384)
# and R, rounded up to 16, by the sequence limit (65536).
SOFTMAX_CASES = [
    ((4, 16), True),
    ((4, 12), True),       # any L: it is the channel count on the engine
    ((3, 5, 24), True),    # R = 15, padded to 16
    ((40,), True),
    ((1,), True),
    ((65536, 2), True),    # R exactly at the sequence limit
    ((65537, 2), False),   # R rounds up past it
    ((2, 16385), False),   # L past the channel limit
]


@pytest.mark.parametrize("shape,engine", SOFTMAX_CASES)
def test_softmax_normalises_the_last_axis_on_both_paths(shape, engine):
    x = (3 * rng.standard_normal(shape)).astype(np.float32)
    y = vorn.softmax(x)
    assert y.shape == x.shape
    assert y.dtype == np.float16
    tol = (2e-3, 2e-4) if engine else (1e-3, 1e-4)
    assert_close(y, softmax_last_axis(x.astype(np.float16) if engine else x), *tol)


def test_softmax_gives_float16_for_any_input_type():
    for x in (rng.standard_normal((2, 16385)), np.arange(32).reshape(2, 16), np.arange(3 * 16385).reshape(3, 16385)):
        y = vorn.softmax(x)
        assert y.dtype == np.float16
        assert_close(y, softmax_last_axis(x.astype(np.float64)), 2e-3, 2e-4)
    with pytest.raises(ValueError):
        vorn.softmax(np.array(1.0, dtype=np.float32))
    with pytest.raises(TypeError):
        vorn.softmax([1.0, 2.0])


# (shape, runs on the engine): the engine takes N elements as [1, 1, 1, N]
# when N is a multiple of 16 up to 65536.
GELU_CASES = [
    ((65536,), True),
    ((65536 + 8,), False),
    ((24,), False),          # a multiple of 8 but not of 16
    ((2, 3, 16), True),
    ((), False),
]


@pytest.mark.parametrize("shape,engine", GELU_CASES)
def test_gelu_on_both_paths(shape, engine):
    x = np.asarray(3 * rng.standard_normal(shape), dtype=np.float32)
    y = vorn.gelu(x)
    assert y.shape == x.shape
    assert y.dtype == np.float16
    if engine:
        assert_close(y, gelu(x.astype(np.float16)), rtol=1e-2, atol=2e-3)
    else:
        assert_close(y, gelu(x), rtol=1e-3, atol=1e-4)


# Integers give floating results (they were computed, and returned, as
# integers: zeros and ones), and the type does not depend on the path.
@pytest.mark.parametrize("x", [np.arange(15) - 7, np.arange(32) - 16, np.linspace(-4, 4, 24)])
def test_gelu_gives_float16_for_any_input_type(x):
    y = vorn.gelu(x)
    assert y.dtype == np.float16
    assert_close(y, gelu(x.astype(np.float64)), rtol=2e-3, atol=2e-3)
