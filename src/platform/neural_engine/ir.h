// The checked program: what the front end hands to the compiler. Every name is
// resolved to a value id, every value has its inferred type, every constant
// (inline literal or BLOBFILE weight) holds its data, and every optional
// argument of an operation is present (defaults materialised as constants).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::neural_engine {

// The codes are stored in program files: append only.
enum class DType : uint8_t {
  fp16, fp32, int32, boolean, string,
  int8, uint8, int16, uint16,  // tensors of any kind
  // Constants only, the inputs of the constexpr operations, which fold them
  // away: uint32 parameters and the packed sub-byte weight types, held one
  // element a byte once read.
  uint32, int4, uint1, uint2, uint3, uint4, uint6,
  count
};
const char* dtype_name(DType dtype);  // "fp16", "fp32", "int32", "bool", "string", "int8", ...
size_t dtype_size(DType dtype);       // bytes per element as held in memory; 1 for string (its text)
bool is_integer(DType dtype);         // int32, the 8- and 16-bit types, and the constant-only ones
// Whether tensors of this dtype exist at run time (inputs, results, plan tensors).
bool is_tensor_dtype(DType dtype);
// Bits per element in a weight blob, and the range of an integer dtype.
int dtype_bits(DType dtype);
int64_t dtype_min(DType dtype);
int64_t dtype_max(DType dtype);

// The product of the dimensions; 1 for a scalar.
int64_t element_count(const std::vector<int64_t>& shape);

struct TensorType {
  DType dtype = DType::fp16;
  std::vector<int64_t> shape;  // empty: a scalar
  int64_t element_count() const { return neural_engine::element_count(shape); }
  bool operator==(const TensorType& other) const { return dtype == other.dtype && shape == other.shape; }
  bool operator!=(const TensorType& other) const { return !(*this == other); }
};
// "tensor<fp16, [1, 64, 1, 256]>" or "fp16" for a scalar.
std::string type_text(const TensorType& type);

struct SourceLoc {
  int line = 0;
  int column = 0;
};

enum class MilOp : uint16_t {
#define VORN_MIL_OP(id, text) id,
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP
  count
};
const char* mil_op_name(MilOp op);
std::optional<MilOp> mil_op_from_name(std::string_view name);

enum class ValueKind : uint8_t { input, constant, result };

struct Value {
  std::string name;
  TensorType type;
  ValueKind kind = ValueKind::result;
  // Constants only: element_count() elements in the dtype's little-endian
  // layout (fp16 as IEEE half bit patterns, bool as one byte 0/1).
  std::vector<uint8_t> data;
  std::string text;  // string constants only
  SourceLoc loc;
};

struct Operation {
  MilOp op;
  // Parameter name -> value ids: one id, or several for a tuple such as concat's values.
  std::map<std::string, std::vector<int>> args;
  int output = -1;
  std::vector<int> more_outputs;  // the further results of split, topk...
  std::string name;  // the statement's name attribute
  SourceLoc loc;

  // The single value bound to a parameter, or -1 when absent.
  int arg(const std::string& parameter) const;
};

struct Program {
  std::vector<Value> values;
  std::vector<int> inputs;             // function parameters, in the order written
  // Every parameter written "name: type": the caller's side then lists the
  // request's inputs in the byte order of the names, not in the order written.
  bool inputs_sorted_by_name = false;
  std::vector<Operation> operations;   // in text order (a valid topological order)
  std::vector<int> outputs;            // the return list, in the order written
};

// Drops the operations whose flag is set, keeping the others in order (a
// rewrite that replaced a run of operations by one).
inline void erase_operations(Program& program, const std::vector<bool>& removed) {
  std::vector<Operation> kept;
  for (size_t k = 0; k < program.operations.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(program.operations[k]));
  program.operations = std::move(kept);
}

// Typed views of a constant's data; they check the dtype and return the
// values converted (fp16 widened to float).
std::vector<float> constant_floats(const Value& value);
// Element i of integer (or bool) data of `dtype`, as held in memory.
int64_t integer_element(const void* data, DType dtype, int64_t i);
std::vector<int64_t> constant_ints(const Value& value);
bool constant_bool(const Value& value);
const std::string& constant_string(const Value& value);

}  // namespace vorn::neural_engine
