/*
 * Reads attributes of an ONNX node by name, with typed getters that return the caller's fallback
 * when the attribute is absent. Each getter finds the attribute with find_attribute, a linear scan
 * of the node's attributes, and then reads one typed field. describe_node builds the node label
 * used in error messages.
 */
#include "onnx/attributes.h"

namespace vorn::onnx_import {

// Returns the first attribute with this name, so any later duplicate is ignored. Returns null when
// no attribute has the name.
const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

bool has_attribute(const onnx::NodeProto& node, const std::string& name) { return find_attribute(node, name); }

int64_t attr_int(const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->i() : fallback;
}

float attr_float(const onnx::NodeProto& node, const std::string& name, float fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->f() : fallback;
}

std::string attr_string(const onnx::NodeProto& node, const std::string& name, const std::string& fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->s() : fallback;
}

std::vector<int64_t> attr_ints(const onnx::NodeProto& node, const std::string& name,
                               const std::vector<int64_t>& fallback) {
  const auto* a = find_attribute(node, name);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : fallback;
}

std::vector<float> attr_floats(const onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attribute(node, name);
  // This getter has no fallback parameter: a missing attribute gives an empty list.
  return a ? std::vector<float>(a->floats().begin(), a->floats().end()) : std::vector<float>{};
}

std::string describe_node(const onnx::NodeProto& node) {
  // Uses the node's name, or its first output when the name is empty, or "?" when it has neither.
  // For example, an unnamed Add whose output is "y" gives "node 'y' (Add)".
  std::string name = node.name().empty() ? (node.output_size() ? node.output(0) : std::string("?")) : node.name();
  return "node '" + name + "' (" + node.op_type() + ")";
}

}  // namespace vorn::onnx_import
