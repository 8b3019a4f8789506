// A compiled MIL program's inputs and outputs as Python sees them (name, shape
// tuple, NumPy dtype), and predict: arrays in and out by name.
#pragma once

#include <string>
#include <vector>

#include "conversions.h"

namespace vorn::python {

class NamedTensors {
 public:
  // Reads the program's description once; predict reuses it on every call.
  explicit NamedTensors(const libvorn_mil_t* handle);

  // Lists of vorn.TensorInfo records, in the program's order.
  py::list inputs() const { return records(inputs_); }
  py::list outputs() const { return records(outputs_); }

  // Whether the program declares input `index` fp16.
  bool reads_fp16(size_t index) const { return index < inputs_.size() && inputs_[index].code == LIBVORN_DTYPE_FP16; }

  // Runs the program on `given` (a dict of name -> array, or None) and
  // `keywords`; returns a dict of name -> array of the declared shape and type.
  py::dict predict(libvorn_mil_t* handle, py::handle given, const py::kwargs& keywords) const;

 private:
  struct Tensor {
    std::string name;
    py::str key;
    py::object dtype;  // a numpy.dtype, or None for a type the text does not spell out
    int type_num = -1;
    int32_t code = LIBVORN_DTYPE_UNKNOWN;  // the libvorn_dtype
    std::vector<py::ssize_t> shape;
    py::tuple shape_tuple;
    size_t bytes = 0;
  };
  static py::list records(const std::vector<Tensor>& tensors);
  EngineInput input_array(const Tensor& tensor, py::handle value) const;
  [[noreturn]] void refuse_names(const py::dict& given) const;

  std::vector<Tensor> inputs_, outputs_;
};

// vorn.TensorInfo, the record type of CompiledMil.inputs and .outputs.
void bind_tensor_info(py::module_& m);

}  // namespace vorn::python
