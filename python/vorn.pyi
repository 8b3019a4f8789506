# Type stubs for the vorn extension module (python/src), so that editors and
# type checkers know its functions, classes and constants.
import os
from typing import Any, Mapping, NamedTuple, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

ArrayLike = npt.ArrayLike
Shape = Sequence[int]
Weights = Union[npt.ArrayLike, None]

def available() -> bool: ...
def version() -> str: ...
def last_error() -> str: ...
def device_info() -> dict[str, Any]: ...
def shape_limits() -> dict[str, int]: ...
def set_backend(backend: str | None) -> None: ...
def set_log_level(level: int) -> None: ...
def cache_flush() -> None: ...
def cache_size_bytes() -> int: ...

class CompiledOp:
    def execute(self, x: np.ndarray, shape: Shape) -> npt.NDArray[np.float16]: ...
    def execute2(self, x0: np.ndarray, x1: np.ndarray, shape: Shape) -> npt.NDArray[np.float16]: ...
    def delta_reload(self) -> None: ...

def compile(op: int, shape: Shape, weights: Weights = None) -> CompiledOp: ...
def compile_batch(requests: list[tuple[int, Shape, Weights]]) -> list[CompiledOp | None]: ...
def matmul(A: np.ndarray, B: np.ndarray) -> npt.NDArray[np.float16]: ...
def matmul_f32(A: np.ndarray, B: np.ndarray) -> npt.NDArray[np.float32]: ...
def softmax(x: np.ndarray) -> npt.NDArray[np.float16]: ...
def gelu(x: np.ndarray) -> npt.NDArray[np.float16]: ...

class Graph:
    def __init__(self) -> None: ...
    def add_input(self, name: str, shape: Shape) -> int: ...
    def add_op(self, op: int, inputs: Sequence[int], output_shape: Shape, weights: Weights = None) -> int: ...
    def add_pwl_activation(
        self, input_id: int, output_shape: Shape, x_min: float, x_max: float, samples: np.ndarray
    ) -> int: ...
    def mark_output(self, tensor_id: int, name: str = "") -> None: ...
    def compile(self) -> CompiledGraph: ...

class CompiledGraph:
    @overload
    def __call__(self, inputs: np.ndarray) -> npt.NDArray[np.float16] | list[npt.NDArray[np.float16]]: ...
    @overload
    def __call__(
        self, inputs: Sequence[ArrayLike]
    ) -> npt.NDArray[np.float16] | list[npt.NDArray[np.float16]]: ...
    def set_output_shapes(self, shapes: Sequence[Shape]) -> None: ...
    def dot(self) -> str: ...

class CompiledMil:
    def run(self, inputs: Sequence[np.ndarray], output_sizes: Sequence[int]) -> list[npt.NDArray[np.float16]]: ...
    def run_stats(
        self, inputs: Sequence[np.ndarray], output_sizes: Sequence[int]
    ) -> tuple[list[npt.NDArray[np.float16]], dict[str, float | int | bool]]: ...
    @property
    def sram_spill(self) -> bool: ...
    @property
    def inputs(self) -> list[TensorInfo]: ...
    @property
    def outputs(self) -> list[TensorInfo]: ...
    def predict(
        self, inputs: Mapping[str, ArrayLike] | None = None, **kwargs: ArrayLike
    ) -> dict[str, np.ndarray]: ...
    def save(self, folder: str | os.PathLike[str]) -> None: ...

def compile_mil(mil_text: str) -> CompiledMil: ...
def compile_mil_with_weights(mil_text: str, weights: dict[str, ArrayLike]) -> CompiledMil: ...

class TensorInfo(NamedTuple):
    name: str
    shape: tuple[int, ...]
    dtype: np.dtype[Any]

def load(folder: str | os.PathLike[str]) -> CompiledMil: ...
def load_onnx(
    path_or_bytes: str | os.PathLike[str] | bytes, shapes: dict[str, int | Sequence[int]] | None = None
) -> CompiledMil: ...
def onnx_to_mil(
    path: str | os.PathLike[str],
    folder: str | os.PathLike[str],
    shapes: dict[str, int | Sequence[int]] | None = None,
) -> None: ...
def probe(
    op: str,
    inputs: dict[str, ArrayLike],
    attributes: dict[str, Any] | None = None,
    output_shape: Sequence[int] | None = None,
) -> tuple[npt.NDArray[np.float16], dict[str, Any]]: ...

MATMUL: int
CONV2D: int
LAYER_NORM: int
GELU: int
SOFTMAX: int
ADD: int
MUL: int
TRANSPOSE: int
CAST: int
SILU: int
RMSNORM: int
LAYERNORM: int
AVG_POOL: int
MAX_POOL: int
LOGICAL_AND: int
LOGICAL_OR: int
LOGICAL_XOR: int
REDUCE_PROD: int
SCATTER: int
GATHER: int
SCATTER_ND: int
SCATTER_ALONG_AXIS: int
NEG: int
MOD: int
SINH: int
COSH: int
TAN: int
ASIN: int
ACOS: int
RESHAPE: int
CONCAT: int
SLICE_BY_INDEX: int
REDUCE_SUM: int
REDUCE_MEAN: int
REDUCE_MAX: int
SUB: int
REAL_DIV: int
SQRT: int
LOG: int
RSQRT: int
SELECT: int
RELU: int
TANH: int
SIGMOID: int
HARDSWISH: int
LEAKY_RELU: int
ELU: int
PIXEL_SHUFFLE: int
PWL_ACTIVATION: int
LOG_SILENT: int
LOG_ERROR: int
LOG_WARN: int
LOG_INFO: int
LOG_DEBUG: int
