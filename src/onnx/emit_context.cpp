/*
 * Lets each op handler see one node, backed by an ImportState shared by all nodes. Four tables
 * hold that state: `bound` maps ONNX names to MIL values already written, `constants` holds known
 * tensors, `shapes` holds static shapes, and `reserved` holds the names kept for graph outputs.
 * input() resolves a name through bound and then constants; a constant is written only on first
 * use and then cached in bound. emit and temp write statements through the shared writer, and bind
 * records a node's results so later nodes can find them. Every refusal goes through fail, which
 * names the node and the opset.
 */
#include "onnx/emit_context.h"

#include <stdexcept>

#include "onnx/import_state.h"

namespace vorn::onnx_import {

// BOOL is checked first. Every float type maps to fp16, and every other element type, integer or
// unrecognised, maps to int32.
MilType mil_type_for(int32_t onnx_type) {
  if (onnx_type == onnx::TensorProto::BOOL) return MilType::boolean;
  if (is_float_type(onnx_type)) return MilType::fp16;
  return MilType::int32;
}

// Values already written win. Otherwise a known constant is written once under a writer-chosen
// name and cached in bound, so later uses share that one statement. A name in neither table
// throws.
MilValue ImportState::value(const std::string& onnx_name) {
  auto it = bound.find(onnx_name);
  if (it != bound.end()) return it->second;
  auto c = constants.find(onnx_name);
  if (c == constants.end()) throw std::invalid_argument("value '" + onnx_name + "' is used before it is computed");
  MilValue v{"", mil_type_for(c->second.elem_type), c->second.dims};
  v.name = writer.constant(c->second, v.type, onnx_name);
  return bound[onnx_name] = v;
}

EmitContext::EmitContext(ImportState& state, const onnx::NodeProto& node, int opset)
    : state_(state), node_(node), opset_(opset) {}

MilWriter& EmitContext::writer() { return state_.writer; }

MilValue EmitContext::input(size_t i) {
  // A missing or empty-named input is refused, so handlers should test optional inputs with
  // has_input first.
  if (!has_input(i)) fail("input " + std::to_string(i) + " is missing");
  return state_.value(node_.input(int(i)));
}

const Tensor* EmitContext::constant(size_t i) const {
  if (!has_input(i)) return nullptr;
  // Looks only in the constants table: an input computed by the program gives null even after it
  // is bound.
  auto it = state_.constants.find(node_.input(int(i)));
  return it == state_.constants.end() ? nullptr : &it->second;
}

const Tensor& EmitContext::constant_input(size_t i, const std::string& what) const {
  const Tensor* t = constant(i);
  if (!t) {
    fail(has_input(i) ? "input '" + what + "' must be a constant (its value decides the program's shapes or "
                        "parameters)"
                      : "input '" + what + "' is missing");
  }
  return *t;
}

// Constant values are stored as doubles. Converting a double at or beyond ±2^63 to int64 is
// undefined, so such values saturate instead. For example, a Slice end of INT64_MAX is stored as
// the double 9.223372036854775808e18 and comes back as INT64_MAX.
std::vector<int64_t> EmitContext::constant_ints(size_t i, const std::string& what) const {
  std::vector<int64_t> out;
  for (double v : constant_input(i, what).values) {
    out.push_back(v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : int64_t(v));
  }
  return out;
}

const Dims& EmitContext::input_dims(size_t i) const {
  if (!has_input(i)) fail("input " + std::to_string(i) + " is missing");
  auto it = state_.shapes.find(node_.input(int(i)));
  // A value missing from shapes has a shape that is not fully known, and a handler that needs dims
  // refuses it.
  if (it == state_.shapes.end()) fail("input '" + node_.input(int(i)) + "' has no static shape");
  return it->second.dims;
}

int32_t EmitContext::input_elem_type(size_t i) const {
  if (!has_input(i)) fail("input " + std::to_string(i) + " is missing");
  auto it = state_.shapes.find(node_.input(int(i)));
  if (it == state_.shapes.end()) fail("input '" + node_.input(int(i)) + "' has no static shape");
  return it->second.elem_type;
}

const Dims& EmitContext::output_dims(size_t k) const {
  auto it = state_.shapes.find(node_.output(int(k)));
  if (it == state_.shapes.end()) fail("output '" + node_.output(int(k)) + "' has no static shape");
  return it->second.dims;
}

MilType EmitContext::output_type(size_t k) const {
  auto it = state_.shapes.find(node_.output(int(k)));
  if (it == state_.shapes.end()) fail("output '" + node_.output(int(k)) + "' has no static shape");
  return mil_type_for(it->second.elem_type);
}

// The reserved name is used only when the output has one, does not need a cast, and is not yet
// bound. In every other case the writer makes a fresh name from the ONNX name.
std::string EmitContext::output_name(size_t k) {
  const std::string& onnx_name = node_.output(int(k));
  auto r = state_.reserved.find(onnx_name);
  if (r != state_.reserved.end() && !state_.output_needs_cast[onnx_name] && !state_.bound.count(onnx_name)) {
    return r->second;
  }
  return state_.writer.fresh(onnx_name);
}

void EmitContext::emit(const std::string& op, const Args& args, size_t k) {
  MilValue v{output_name(k), output_type(k), output_dims(k)};
  state_.writer.op_as(v.name, op, v.type, v.dims, args);
  bind(k, v);
}

MilValue EmitContext::temp(const std::string& op, MilType type, const Dims& dims, const Args& args) {
  // The hint is the first output's name (or the node's name when it has no outputs) plus the op;
  // for example output "y" and op "cast" give "y_cast".
  std::string hint = (node_.output_size() ? node_.output(0) : node_.name()) + "_" + op;
  return MilValue{state_.writer.op(op, type, dims, args, hint), type, dims};
}

void EmitContext::bind(size_t k, const MilValue& value) { state_.bound[node_.output(int(k))] = value; }

MilValue EmitContext::make_constant(const Tensor& t, MilType type, const std::string& hint) {
  return MilValue{state_.writer.constant(t, type, hint), type, t.dims};
}

MilValue EmitContext::cast(const MilValue& value, MilType type) {
  // Matching types write nothing and return the value unchanged.
  if (value.type == type) return value;
  return temp("cast", type, value.dims, {{"dtype", MilWriter::string_literal(mil_type_name(type))}, {"x", value.name}});
}

// Example message: "node 'y' (Add) at opset 13: input 1 is missing".
void EmitContext::fail(const std::string& problem) const {
  throw std::invalid_argument(describe_node(node_) + " at opset " + std::to_string(opset_) + ": " + problem);
}

void EmitContext::bad_attribute(const std::string& attribute, const std::string& value) const {
  fail("attribute " + attribute + " = " + value + " is not supported");
}

}  // namespace vorn::onnx_import
