// What an operation's checker sees: its bound arguments, helpers to read
// constants, materialise defaults, infer the result and report errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine::frontend {

class ConstantBudget;

using DTypeSet = uint32_t;
constexpr DTypeSet dtype_bit(DType d) { return DTypeSet(1u << unsigned(d)); }
inline constexpr DTypeSet kFloat = dtype_bit(DType::fp16) | dtype_bit(DType::fp32);
inline constexpr DTypeSet kNumeric = kFloat | dtype_bit(DType::int32);
inline constexpr DTypeSet kInt = dtype_bit(DType::int32);
inline constexpr DTypeSet kBool = dtype_bit(DType::boolean);
inline constexpr DTypeSet kString = dtype_bit(DType::string);
inline constexpr DTypeSet kNarrowInt =
    dtype_bit(DType::int8) | dtype_bit(DType::uint8) | dtype_bit(DType::int16) | dtype_bit(DType::uint16);
inline constexpr DTypeSet kIndex = kInt | kNarrowInt;  // gather indices
inline constexpr DTypeSet kTensorTypes = kNumeric | kBool | kNarrowInt;
// The inputs of the constexpr operations: every element type a weight may have.
inline constexpr DTypeSet kWeightTypes = ~kString & ((1u << unsigned(DType::count)) - 1);

struct ParamSignature {
  const char* name;
  bool required;
  bool constant;    // must be bound to a constant
  DTypeSet dtypes;  // allowed element types
  bool tuple = false;            // takes a tuple of values (concat's values)
  const char* alias = nullptr;   // another spelling the text may use
};

class OpContext;
using InferFn = void (*)(OpContext&);

struct OpSignature {
  std::vector<ParamSignature> params;
  InferFn infer;  // checks the arguments together, adds defaults, sets the result type
};

// Defaults larger than this are refused rather than allocated.
inline constexpr int64_t kMaxDefaultElements = int64_t(1) << 26;

class OpContext {
 public:
  // `arg_locs` gives where each argument was written; defaults are reported at the op.
  OpContext(Program& program, Operation& op, const std::map<std::string, SourceLoc>& arg_locs,
            std::string output_name, int opset, const ConstantBudget* budget = nullptr);

  const char* op_name() const { return mil_op_name(op_.op); }
  int opset() const { return opset_; }  // 18 for ios18
  bool has(const char* param) const;
  // The single value bound (or defaulted). Adding a default may move values:
  // keep copies (type() returns one), not references, across default_* calls.
  const Value& value(const char* param) const;
  TensorType type(const char* param) const { return value(param).type; }
  size_t rank(const char* param) const { return type(param).shape.size(); }
  bool is_constant(const char* param) const;
  std::vector<Value> tuple(const char* param) const;  // copies, without data

  // Constant contents; fail unless the argument is a constant.
  std::vector<int64_t> ints(const char* param) const;
  int64_t int_scalar(const char* param) const;
  std::vector<double> floats(const char* param) const;
  bool boolean(const char* param) const;
  std::vector<bool> bools(const char* param) const;
  const std::string& text(const char* param) const;

  // Defaults, added only when the argument is absent.
  void default_ints(const char* param, const std::vector<int64_t>& values, bool scalar = false);
  void default_bools(const char* param, const std::vector<bool>& values, bool scalar = false);
  void default_string(const char* param, const std::string& text);
  // A constant of `type` with every element `fill` (fp16 rounded once).
  void default_filled(const char* param, const TensorType& type, double fill);
  // Rebinds `param` to a fresh int32 constant: the normalised form of what the
  // text wrote (axes made non-negative and sorted), which the compiler reads as is.
  void set_ints(const char* param, const std::vector<int64_t>& values, bool scalar = false);

  // Checks shared by several operations.
  void require_same_dtype(const char* param, const char* reference) const;
  void require_rank(const char* param, size_t min_rank, size_t max_rank) const;
  void require_scalar(const char* param) const;
  // pad_type is one of padding.h's known values (conv_transpose: without "same_lower").
  void require_pad_type(bool same_lower_allowed) const;
  void require_vector(const char* param, size_t length) const;  // 1-D of `length` elements
  std::vector<int64_t> broadcast(std::initializer_list<const char*> params) const;
  // Normalises a possibly negative axis against `rank`; fails when out of range.
  int64_t axis(const char* param, int64_t axis, size_t rank) const;

  void set_result(TensorType type) { results_ = {std::move(type)}; }
  // An operation with several results (split, topk) gives their types in order.
  void set_results(std::vector<TensorType> types) { results_ = std::move(types); }
  const std::vector<TensorType>& results() const { return results_; }
  // A constexpr operation gives the data of its results: they become constants.
  void set_folded(std::vector<std::vector<uint8_t>> data) { folded_ = std::move(data); }
  const std::vector<std::vector<uint8_t>>& folded() const { return folded_; }
  // Fails unless the program's constants have room for `bytes` more; a
  // folding operation asks before it builds a large result.
  void require_constant_room(uint64_t bytes) const;

  [[noreturn]] void fail(const std::string& message) const;
  [[noreturn]] void fail(const char* param, const std::string& message) const;

 private:
  int add_default(const char* param, Value value);

  Program& program_;
  Operation& op_;
  const std::map<std::string, SourceLoc>& arg_locs_;
  std::string output_name_;
  int opset_;
  std::vector<TensorType> results_;
  std::vector<std::vector<uint8_t>> folded_;
  const ConstantBudget* budget_;
};

// The result of an upsampling op: x's shape with its last two dimensions
// scaled (rounded down) by the scalar factors scale_factor_height and
// scale_factor_width, each 1 when absent.
std::vector<int64_t> upsampled_shape(OpContext& c);

// The checker table, indexed by MilOp.
const OpSignature& op_signature(MilOp op);

}  // namespace vorn::neural_engine::frontend
