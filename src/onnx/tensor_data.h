// Tensors whose values the importer knows: initialisers, Constant nodes and
// everything folded from them. Values are held as doubles, which carry every
// float and every integer an ONNX shape computation produces exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace onnx {
class TensorProto;
}

namespace vorn::onnx_import {

struct Tensor {
  int32_t elem_type = 1;        // ONNX TensorProto.DataType
  std::vector<int64_t> dims;
  std::vector<double> values;   // row-major, numel(dims) entries

  int64_t numel() const { return int64_t(values.size()); }
  bool is_float() const;
  bool is_bool() const { return elem_type == 9; }
};

bool is_float_type(int32_t elem_type);
bool is_integer_type(int32_t elem_type);
const char* elem_type_name(int32_t elem_type);

// Element count of `dims`; throws naming `what` when a dimension is negative
// or the count passes 2^31 (more than any MIL tensor holds).
int64_t checked_numel(const std::vector<int64_t>& dims, const std::string& what);

// Decodes an initialiser or Constant value. External data is read from
// `folder` (empty: the model came as bytes and may have none); a location
// outside the folder, data shorter than the shape and unknown types are
// refused with a message naming the tensor.
Tensor decode_tensor(const onnx::TensorProto& proto, const std::string& folder);

// The tensor as an ONNX TensorProto named `name` (folded values go back into
// the model so that ONNX's shape inference sees them).
void encode_tensor(const Tensor& tensor, const std::string& name, onnx::TensorProto* proto);

// Rounds `value` to what `elem_type` holds (integers truncate toward zero,
// bool is non-zero, float32 rounds to single precision).
double cast_value(double value, int32_t elem_type);

}  // namespace vorn::onnx_import
