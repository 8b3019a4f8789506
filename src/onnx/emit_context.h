// What an op handler sees of one node: its inputs as MIL values or known
// constants, its outputs' static shapes and types, its attributes, and the
// program writer it adds statements to.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "onnx/attributes.h"
#include "onnx/fold.h"
#include "onnx/mil_writer.h"
#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {

// One value of the program being written.
struct MilValue {
  std::string name;
  MilType type = MilType::fp16;
  Dims dims;
};

// The MIL type an ONNX element type computes in: floats in fp16, integers
// in int32, bool as bool.
MilType mil_type_for(int32_t onnx_type);

// What an ONNX graph value is to the importer: its element type and static shape.
struct ValueShape {
  int32_t elem_type = 0;
  Dims dims;
};

class ImportState;

class EmitContext {
 public:
  EmitContext(ImportState& state, const onnx::NodeProto& node, int opset);

  const onnx::NodeProto& node() const { return node_; }
  int opset() const { return opset_; }
  MilWriter& writer();

  size_t num_inputs() const { return size_t(node_.input_size()); }
  bool has_input(size_t i) const { return i < num_inputs() && !node_.input(int(i)).empty(); }
  // The input as a MIL value (a known constant is written on first use).
  MilValue input(size_t i);
  // The input's known value, or null.
  const Tensor* constant(size_t i) const;
  // The known value of an input that MIL needs as a constant; refuses otherwise.
  const Tensor& constant_input(size_t i, const std::string& what) const;
  std::vector<int64_t> constant_ints(size_t i, const std::string& what) const;
  const Dims& input_dims(size_t i) const;
  int32_t input_elem_type(size_t i) const;

  size_t num_outputs() const { return size_t(node_.output_size()); }
  bool has_output(size_t k) const { return k < num_outputs() && !node_.output(int(k)).empty(); }
  const Dims& output_dims(size_t k) const;
  MilType output_type(size_t k) const;

  // Writes `op` whose result is output k (its declared type and shape) and binds it.
  void emit(const std::string& op, const Args& args, size_t k = 0);
  // Writes an intermediate statement; returns its value.
  MilValue temp(const std::string& op, MilType type, const Dims& dims, const Args& args);
  // Binds output k to a value already written.
  void bind(size_t k, const MilValue& value);
  // The name a result of output k should take (its reserved name when it is a graph output).
  std::string output_name(size_t k);

  // A constant the handler builds itself.
  MilValue make_constant(const Tensor& t, MilType type, const std::string& hint);
  // `value` converted to `type` (a no-op when it already is).
  MilValue cast(const MilValue& value, MilType type);

  [[noreturn]] void fail(const std::string& problem) const;
  [[noreturn]] void bad_attribute(const std::string& attribute, const std::string& value) const;

 private:
  ImportState& state_;
  const onnx::NodeProto& node_;
  int opset_;
};

using Handler = std::function<void(EmitContext&)>;
// Null when the op type has no handler.
const Handler* find_handler(const std::string& op_type);

}  // namespace vorn::onnx_import
