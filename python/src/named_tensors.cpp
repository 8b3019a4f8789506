/*
 * Reads a compiled MIL program's description once into per-tensor records (name, NumPy type
 * number, shape, byte size), and each predict call reuses them. predict gathers inputs from a dict
 * and keywords, checks their names, and turns each value into an array the library can read. It
 * then allocates output arrays of the declared shape and type and runs the program with the GIL
 * released. A tensor whose element type is not in the table keeps type_num -1, and predict refuses
 * to run it. The TensorInfo namedtuple class is built once and shared by records and
 * bind_tensor_info.
 */
#include "named_tensors.h"

#include <string>

namespace vorn::python {
namespace {

// NumPy's type numbers, fixed by its C API, for the element types the library
// describes (indexed by libvorn_dtype).
constexpr int kTypeNumbers[] = {
    23,  // LIBVORN_DTYPE_FP16: NPY_HALF
    11,  // LIBVORN_DTYPE_FP32: NPY_FLOAT
    5,   // LIBVORN_DTYPE_INT32: NPY_INT
    3,   // LIBVORN_DTYPE_INT16: NPY_SHORT
    1,   // LIBVORN_DTYPE_INT8: NPY_BYTE
    4,   // LIBVORN_DTYPE_UINT16: NPY_USHORT
    2,   // LIBVORN_DTYPE_UINT8: NPY_UBYTE
    0,   // LIBVORN_DTYPE_BOOL: NPY_BOOL
};
// These equal the table's fp16 and fp32 entries; input_array tests them to choose the float32
// route for fp16 inputs.
constexpr int kHalfType = 23, kFloatType = 11;
// Only this character marks a descriptor whose bytes are swapped relative to the host, so
// usable_as_is rejects just that one.
constexpr char kSwappedOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<';

// Built on the first call; every later call returns the same namedtuple class, so records and
// bind_tensor_info hand out one type.
py::object& tensor_info_type() {
  static py::object* type = nullptr;  // lives as long as the interpreter's module
  if (!type) {
    type = new py::object(
        py::module_::import("collections").attr("namedtuple")("TensorInfo", py::make_tuple("name", "shape", "dtype")));
  }
  return *type;
}

std::string shape_repr(py::handle shape) { return py::str(shape).cast<std::string>(); }

// An ndarray the C call can read as it is: exactly the type, native byte
// order, C-contiguous and of the declared shape.
bool usable_as_is(py::handle value, int type_num, const std::vector<py::ssize_t>& shape) {
  const auto& api = py::detail::npy_api::get();
  // This is an exact type test, so ndarray subclasses fail here and go through numpy.asarray in
  // input_array.
  if (Py_TYPE(value.ptr()) != api.PyArray_Type_) return false;
  const auto* array = py::detail::array_proxy(value.ptr());
  const auto* descriptor = py::detail::array_descriptor_proxy(array->descr);
  if (descriptor->type_num != type_num || descriptor->byteorder == kSwappedOrder) return false;
  // Rank and every dimension must match. A (1, 64) array for a (64,) input fails here and is
  // refused later by the shape check in input_array.
  if (size_t(array->nd) != shape.size()) return false;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (array->dimensions[d] != shape[d]) return false;
  }
  return py::detail::check_flags(value.ptr(), py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_);
}

}  // namespace

NamedTensors::NamedTensors(const libvorn_mil_t* handle) {
  for (bool is_input : {true, false}) {
    const int32_t count = is_input ? libvorn_mil_num_inputs(handle) : libvorn_mil_num_outputs(handle);
    std::vector<Tensor>& list = is_input ? inputs_ : outputs_;
    for (int32_t k = 0; k < count; ++k) {
      libvorn_tensor_info_t info{};
      if ((is_input ? libvorn_mil_input_info(handle, size_t(k), &info)
                    : libvorn_mil_output_info(handle, size_t(k), &info)) != LIBVORN_OK) {
        raise_runtime("describe failed: ");
      }
      Tensor t;
      t.name = info.name;
      t.key = py::str(t.name);
      t.dtype = py::none();
      t.shape_tuple = py::tuple();
      // Types outside the table keep dtype None, an empty shape and zero bytes; records shows such
      // a tensor with shape None.
      if (info.dtype >= 0 && info.dtype < int32_t(std::size(kTypeNumbers))) {
        t.type_num = kTypeNumbers[info.dtype];
        t.code = info.dtype;
        t.dtype = py::dtype(t.type_num);
        t.shape.assign(info.dims, info.dims + info.rank);
        t.shape_tuple = py::tuple(py::cast(t.shape));
        t.bytes = size_t(info.bytes);
      }
      list.push_back(std::move(t));
    }
  }
}

py::list NamedTensors::records(const std::vector<Tensor>& tensors) {
  py::list list;
  for (const Tensor& t : tensors) {
    list.append(tensor_info_type()(t.key, t.type_num >= 0 ? py::object(t.shape_tuple) : py::none(), t.dtype));
  }
  return list;
}

// Tries the routes in order: the array as it is, float32 as it is for an fp16 input, and otherwise
// asarray with shape and cast checks followed by a contiguous copy. For example, a float64 (2, 3)
// array for an fp32 (2, 3) input passes both checks and is copied into float32, while float data
// for an int32 input raises TypeError.
EngineInput NamedTensors::input_array(const Tensor& tensor, py::handle value) const {
  if (usable_as_is(value, tensor.type_num, tensor.shape)) {
    return {py::reinterpret_borrow<py::array>(value), tensor.code};
  }
  // float32 values for an fp16 input are rounded by the library on their way
  // into the engine: one pass, where NumPy's conversion goes value by value.
  if (tensor.type_num == kHalfType && usable_as_is(value, kFloatType, tensor.shape)) {
    return {py::reinterpret_borrow<py::array>(value), LIBVORN_DTYPE_FP32};
  }
  py::module_ numpy = py::module_::import("numpy");
  py::object array = numpy.attr("asarray")(value);
  py::tuple given_shape = array.attr("shape");
  if (!given_shape.equal(tensor.shape_tuple)) {
    throw py::value_error("predict: input '" + tensor.name + "' has shape " + shape_repr(given_shape) +
                          ", expected " + shape_repr(tensor.shape_tuple));
  }
  // Values convert within their kind (float64 to fp16, int64 to int32) and
  // upward (integers to floats); anything else would lose their meaning.
  py::object given_dtype = array.attr("dtype");
  if (!numpy.attr("can_cast")(given_dtype, tensor.dtype, py::arg("casting") = "same_kind").cast<bool>()) {
    throw py::type_error("predict: input '" + tensor.name + "' of dtype " + py::str(given_dtype).cast<std::string>() +
                         " cannot be converted to " + py::str(tensor.dtype).cast<std::string>());
  }
  // Strided float32 for an fp16 input: a float32 gather, then the same pass.
  if (tensor.type_num == kHalfType && given_dtype.equal(py::dtype(kFloatType))) {
    return {numpy.attr("ascontiguousarray")(array).cast<py::array>(), LIBVORN_DTYPE_FP32};
  }
  return {numpy.attr("ascontiguousarray")(array, py::arg("dtype") = tensor.dtype).cast<py::array>(), tensor.code};
}

// Always throws, and is called only after the count or a lookup shows a mismatch. It reports an
// unexpected name before any missing one; the last throw is reached only when both checks pass.
void NamedTensors::refuse_names(const py::dict& given) const {
  std::string known;
  for (const Tensor& t : inputs_) known += (known.empty() ? "'" : ", '") + t.name + "'";
  for (auto item : given) {
    bool declared = false;
    for (const Tensor& t : inputs_) declared = declared || item.first.equal(t.key);
    if (!declared) {
      throw py::value_error("predict: unexpected input " + py::repr(item.first).cast<std::string>() +
                            "; the program's inputs are " + (known.empty() ? "none" : known));
    }
  }
  for (const Tensor& t : inputs_) {
    if (!given.contains(t.key)) {
      throw py::value_error("predict: input '" + t.name + "' is missing (expected shape " +
                            shape_repr(t.shape_tuple) + ")");
    }
  }
  throw py::value_error("predict: the inputs do not match the program's");
}

py::dict NamedTensors::predict(libvorn_mil_t* handle, py::handle given, const py::kwargs& keywords) const {
  py::dict named;
  // None means the keywords alone are used, and a dict with no keywords is used as given. A dict
  // plus keywords is copied and merged, so the caller's dict is left unchanged and a name given
  // both ways is refused.
  if (given.is_none()) {
    named = py::reinterpret_borrow<py::dict>(keywords);
  } else if (PyDict_Check(given.ptr()) && keywords.empty()) {
    named = py::reinterpret_borrow<py::dict>(given);
  } else {
    if (!PyDict_Check(given.ptr())) throw py::type_error("predict: inputs must be a dict of name -> array");
    named = py::dict(py::reinterpret_borrow<py::dict>(given));
    for (auto item : keywords) {
      if (named.contains(item.first)) {
        throw py::value_error("predict: input " + py::repr(item.first).cast<std::string>() + " is given twice");
      }
      named[item.first] = item.second;
    }
  }
  // Checked before any conversion, so an untyped tensor fails even when every given value would
  // convert.
  for (const std::vector<Tensor>* list : {&inputs_, &outputs_}) {
    for (const Tensor& t : *list) {
      if (t.type_num < 0) throw std::runtime_error("predict: '" + t.name + "' has a type the text does not spell out");
    }
  }

  const size_t n_in = inputs_.size(), n_out = outputs_.size();
  // Inputs fill the first n_in slots and outputs the rest; holding them here keeps their buffers
  // alive while the GIL is released.
  std::vector<py::array> arrays(n_in + n_out);
  std::vector<int32_t> in_type(n_in);
  bool any_float32 = false;
  std::vector<const void*> in_ptr(n_in);
  std::vector<size_t> in_len(n_in), out_len(n_out);
  std::vector<void*> out_ptr(n_out);
  // The count is checked first: when the counts match and every declared name is found, no extra
  // key can exist. Example: with inputs x and y and given {x, z}, the sizes match, the lookup of y
  // fails and refuse_names reports z.
  if (size_t(PyDict_Size(named.ptr())) != n_in) refuse_names(named);
  for (size_t i = 0; i < n_in; ++i) {
    PyObject* value = PyDict_GetItemWithError(named.ptr(), inputs_[i].key.ptr());
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      refuse_names(named);
    }
    EngineInput input = input_array(inputs_[i], value);
    arrays[i] = std::move(input.array);
    in_type[i] = input.dtype;
    // float32 values for an fp16 input: twice the bytes the tensor takes.
    const bool narrowed = input.dtype == LIBVORN_DTYPE_FP32 && inputs_[i].code == LIBVORN_DTYPE_FP16;
    any_float32 = any_float32 || narrowed;
    in_ptr[i] = arrays[i].data();
    // Example: an fp16 input of shape (1, 64) takes 128 bytes, so fed as float32 it is passed as
    // 256.
    in_len[i] = narrowed ? 2 * inputs_[i].bytes : inputs_[i].bytes;
  }
  for (size_t j = 0; j < n_out; ++j) {
    py::array& out = arrays[n_in + j];
    // A fresh array is made on each call; the library writes into it and the returned dict holds
    // it.
    out = py::array(py::dtype(outputs_[j].type_num), outputs_[j].shape);
    out_ptr[j] = out.mutable_data();
    out_len[j] = outputs_[j].bytes;
  }
  // The typed call, which receives each input's type, runs only when some input is float32 for an
  // fp16 tensor; otherwise empty lists go as null pointers.
  const int status = without_gil([&] {
    if (any_float32) {
      return libvorn_mil_execute_typed(handle, in_ptr.data(), in_type.data(), in_len.data(), n_in,
                                       n_out ? out_ptr.data() : nullptr, n_out ? out_len.data() : nullptr, n_out,
                                       nullptr);
    }
    return libvorn_mil_execute(handle, n_in ? in_ptr.data() : nullptr, n_in ? in_len.data() : nullptr, n_in,
                               n_out ? out_ptr.data() : nullptr, n_out ? out_len.data() : nullptr, n_out);
  });
  if (status != LIBVORN_OK) raise_runtime("predict failed: ");
  py::dict result;
  for (size_t j = 0; j < n_out; ++j) result[outputs_[j].key] = arrays[n_in + j];
  return result;
}

// Sets __module__ and __doc__ on the shared class, so it presents itself as vorn.TensorInfo.
void bind_tensor_info(py::module_& m) {
  py::object type = tensor_info_type();
  type.attr("__module__") = "vorn";
  type.attr("__doc__") = "One input or output of a compiled program: its name, shape tuple and NumPy dtype.";
  m.attr("TensorInfo") = type;
}

}  // namespace vorn::python
