#include "conversions.h"

#include <immintrin.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::python {
namespace {

// NumPy's type numbers (NPY_HALF, NPY_FLOAT), fixed by its C API.
constexpr int kHalfType = 23;
constexpr int kFloatType = 11;
// A descriptor's byte order when it is not this machine's.
constexpr char kSwappedOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<';

// What the two NumPy calls below would hand back unchanged: an ndarray itself
// (not a subclass) of the type in native byte order, C-contiguous and of at
// least one dimension. Taking it as it is spares two Python calls per array.
bool already_converted(py::handle value, int type) {
  const auto& api = py::detail::npy_api::get();
  if (Py_TYPE(value.ptr()) != api.PyArray_Type_) return false;
  const auto* array = py::detail::array_proxy(value.ptr());
  const auto* descriptor = py::detail::array_descriptor_proxy(array->descr);
  return descriptor->type_num == type && descriptor->byteorder != kSwappedOrder && array->nd >= 1 &&
         py::detail::check_flags(value.ptr(), py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_);
}

// float32 to float16 with F16C (round to nearest even, as NumPy rounds):
// NumPy's own conversion goes value by value and costs more than many of the
// operations whose inputs it converts.
py::array float_to_half(py::handle value) {
  py::array source = py::reinterpret_borrow<py::array>(value);
  std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
  py::array result(py::dtype(kHalfType), shape);
  const float* from = static_cast<const float*>(source.data());
  auto* to = static_cast<uint16_t*>(result.mutable_data());
  const size_t n = size_t(source.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) to[i] = _cvtss_sh(from[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return result;
}

py::array convert(py::handle value, int type, const char* dtype) {
  if (already_converted(value, type)) return py::reinterpret_borrow<py::array>(value);
  // NumPy makes None a one-element NaN array, which would run as an input.
  if (value.is_none()) throw py::type_error(std::string("expected an array convertible to ") + dtype + ", got None");
  if (type == kHalfType && already_converted(value, kFloatType)) return float_to_half(value);
  py::module_ numpy = py::module_::import("numpy");
  py::object typed = numpy.attr("asarray")(value, py::arg("dtype") = dtype);
  return numpy.attr("ascontiguousarray")(typed).cast<py::array>();
}

bool is_native_float32(py::handle value) {
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(value.ptr())) return false;
  const auto* descriptor = py::detail::array_descriptor_proxy(py::detail::array_proxy(value.ptr())->descr);
  return descriptor->type_num == kFloatType && descriptor->byteorder != kSwappedOrder;
}

}  // namespace

EngineInput to_engine_input(py::handle value) {
  if (already_converted(value, kHalfType)) return {py::reinterpret_borrow<py::array>(value), LIBVORN_DTYPE_FP16};
  if (already_converted(value, kFloatType)) return {py::reinterpret_borrow<py::array>(value), LIBVORN_DTYPE_FP32};
  // A strided or zero-dimensional float32 array: a float32 copy is a plain
  // gather, where NumPy's own conversion to fp16 goes value by value.
  if (is_native_float32(value)) {
    py::array copy = py::module_::import("numpy").attr("ascontiguousarray")(value);
    if (copy.ndim() == 0) copy = copy.reshape({1});
    return {std::move(copy), LIBVORN_DTYPE_FP32};
  }
  return {to_fp16(value), LIBVORN_DTYPE_FP16};
}

py::array to_fp16(py::handle value) { return convert(value, kHalfType, "float16"); }
py::array to_fp32(py::handle value) { return convert(value, kFloatType, "float32"); }

py::array empty_fp16(size_t n) { return empty_fp16(std::vector<py::ssize_t>{py::ssize_t(n)}); }

py::array empty_fp16(const std::vector<py::ssize_t>& shape) { return py::array(py::dtype(kHalfType), shape); }

libvorn_shape_t to_shape(const std::vector<int>& dims) {
  if (dims.size() != 4) throw py::value_error("shape must be a list of 4 ints [batch, channels, height, seq]");
  libvorn_shape_t shape{};
  for (int i = 0; i < 4; ++i) shape.dims[i] = dims[size_t(i)];
  shape.ndim = 4;
  return shape;
}

size_t element_count(const libvorn_shape_t& shape) {
  size_t n = 1;
  for (int32_t d : shape.dims) {
    if (d <= 0) return 0;
    if (__builtin_mul_overflow(n, size_t(d), &n)) return SIZE_MAX;
  }
  return n;
}

std::string shape_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

Weights to_weights(py::handle value) {
  if (value.is_none()) return {};
  return to_raw_weights(to_fp16(value));
}

Weights to_raw_weights(py::array converted) {
  Weights w;
  w.data = converted.data();
  w.bytes = byte_length(converted);
  w.array = std::move(converted);
  return w;
}

void check_elements(const char* what, size_t given, size_t expected) {
  if (given == expected) return;
  throw py::value_error(std::string(what) + ": expected " + std::to_string(expected) + " elements, got " +
                        std::to_string(given));
}

void raise_runtime(const char* prefix) {
  raise_if_interrupted();
  throw std::runtime_error(prefix + std::string(libvorn_last_error()));
}
void raise_value(const char* prefix) {
  raise_if_interrupted();
  throw py::value_error(prefix + std::string(libvorn_last_error()));
}

}  // namespace vorn::python
