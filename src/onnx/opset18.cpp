/*
 * Rewrites an opset 18 ModelProto in place by walking its node list once and copying each node,
 * rewritten or expanded, into a new list that replaces the old one at the end. Before the walk,
 * initializers and single-output Constant nodes are indexed by output name, so a Reduce node's
 * axes input can be looked up in either. GroupNormalization becomes four new nodes and adds one
 * initializer to the graph. refuse throws invalid_argument at the first node it cannot rewrite.
 * Only after every node is handled are the default-domain opset versions set to 17.
 */
#include "onnx/opset18.h"

#include <map>
#include <set>
#include <vector>
#include <stdexcept>

#include "onnx/attributes.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {
namespace {

// ReduceSum is absent from this set because its axes have been an input since opset 13, and they
// still are at opset 17.
const std::set<std::string> kReduceWithAxesInput = {"ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd",
                                                    "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
                                                    "ReduceSumSquare"};
// Op types whose opset 18 form differs from opset 17's in ways not rewritten here.
const std::set<std::string> kChangedAt18 = {"Pad", "ScatterElements", "ScatterND", "LpPool", "Col2Im",
                                            "CenterCropPad", "BitwiseAnd", "BitwiseOr",
                                            "BitwiseXor", "BitwiseNot", "OptionalHasElement",
                                            "OptionalGetElement"};

// Removes only the first attribute with this name; a missing attribute is not an error.
void remove_attribute(onnx::NodeProto& node, const std::string& name) {
  auto* attrs = node.mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i) {
    if (attrs->Get(i).name() == name) {
      attrs->DeleteSubrange(i, 1);
      return;
    }
  }
}

// The message is the node's description, then " at opset 18: ", then the reason.
[[noreturn]] void refuse(const onnx::NodeProto& node, const std::string& why) {
  throw std::invalid_argument(describe_node(node) + " at opset 18: " + why);
}

onnx::NodeProto make_node(const std::string& op, const std::string& name, std::vector<std::string> in,
                          std::vector<std::string> out) {
  onnx::NodeProto n;
  n.set_op_type(op);
  n.set_name(name);
  for (auto& i : in) n.add_input(i);
  for (auto& o : out) n.add_output(o);
  return n;
}

// GroupNormalization (scale and bias per group, as opset 18 has them) is
// InstanceNormalization over X seen as [N, G, -1], reshaped back.
void expand_group_norm(const onnx::NodeProto& gn, onnx::GraphProto& graph,
                       google::protobuf::RepeatedPtrField<onnx::NodeProto>& out) {
  if (!has_attribute(gn, "num_groups")) refuse(gn, "attribute num_groups is missing");
  // Every new value and node name is the output's name plus a fixed suffix.
  const std::string base = gn.output(0) + "_group_norm";
  auto* grouped = graph.add_initializer();
  grouped->set_name(base + "_grouped_shape");
  grouped->set_data_type(onnx::TensorProto::INT64);
  grouped->add_dims(3);
  // The shape [0, G, -1] keeps N, because a 0 in Reshape copies that dimension, and folds channels
  // and space into one axis. For example, X [2, 32, 8, 8] with G = 8 becomes [2, 8, 256], and
  // InstanceNormalization then normalises each of the 8 groups over its 256 elements. The Shape
  // node records X's original shape before this reshape so the final Reshape can restore it.
  for (int64_t v : {int64_t(0), attr_int(gn, "num_groups", 1), int64_t(-1)}) grouped->add_int64_data(v);
  *out.Add() = make_node("Shape", base + "_shape", {gn.input(0)}, {base + "_shape"});
  *out.Add() = make_node("Reshape", base + "_grouped", {gn.input(0), grouped->name()}, {base + "_grouped"});
  // Scale and bias pass through unchanged as per-group values of length G, which is what
  // InstanceNormalization expects for a G-channel input.
  onnx::NodeProto norm = make_node("InstanceNormalization", base + "_norm",
                                   {base + "_grouped", gn.input(1), gn.input(2)}, {base + "_norm"});
  auto* eps = norm.add_attribute();
  eps->set_name("epsilon");
  eps->set_type(onnx::AttributeProto::FLOAT);
  // epsilon defaults to 1e-5. The closing Reshape reuses the original node's name and output, so
  // nodes that read that output see no change.
  eps->set_f(attr_float(gn, "epsilon", 1e-5f));
  *out.Add() = norm;
  *out.Add() = make_node("Reshape", gn.name(), {base + "_norm", base + "_shape"}, {gn.output(0)});
}

}  // namespace

void rewrite_opset18_as_17(onnx::ModelProto& model) {
  std::map<std::string, const onnx::TensorProto*> initialisers;
  for (const auto& t : model.graph().initializer()) initialisers[t.name()] = &t;
  std::map<std::string, const onnx::NodeProto*> constant_nodes;
  for (const auto& n : model.graph().node()) {
    if (n.op_type() == "Constant" && n.output_size() == 1) constant_nodes[n.output(0)] = &n;
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> rewritten;
  for (onnx::NodeProto& node : *model.mutable_graph()->mutable_node()) {
    const std::string& op = node.op_type();
    if (op == "GroupNormalization") {
      expand_group_norm(node, *model.mutable_graph(), rewritten);
      continue;
    }
    // Only a non-empty second input is rewritten; Reduce nodes without one are copied as they are.
    if (kReduceWithAxesInput.count(op) && node.input_size() > 1 && !node.input(1).empty()) {
      Tensor axes;
      if (auto i = initialisers.find(node.input(1)); i != initialisers.end()) {
        axes = decode_tensor(*i->second, "");
      } else if (auto c = constant_nodes.find(node.input(1)); c != constant_nodes.end() &&
                                                               find_attribute(*c->second, "value")) {
        axes = decode_tensor(find_attribute(*c->second, "value")->t(), "");
      } else {
        refuse(node, "input 'axes' must be a constant");
      }
      auto* a = node.add_attribute();
      a->set_name("axes");
      a->set_type(onnx::AttributeProto::INTS);
      // Axis values are decoded as doubles and truncated back to int64.
      for (double v : axes.values) a->add_ints(int64_t(v));
      // Every input after the data input is dropped, leaving the node in its attribute-only opset
      // 17 form.
      node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
    } else if (op == "Split" && has_attribute(node, "num_outputs")) {
      // num_outputs must equal the node's real output count before it is removed. Otherwise the
      // equal split opset 17 makes would give a different result.
      if (attr_int(node, "num_outputs", 0) != node.output_size()) refuse(node, "num_outputs differs from its outputs");
      remove_attribute(node, "num_outputs");  // opset 17 splits equally into its outputs
    } else if (op == "Resize") {
      // Only default values are accepted; once checked, the two attributes are removed below. A
      // present axes attribute is always refused.
      if (attr_int(node, "antialias", 0) != 0) refuse(node, "attribute antialias = 1 is not supported");
      if (has_attribute(node, "axes")) refuse(node, "attribute axes is not supported");
      if (attr_string(node, "keep_aspect_ratio_policy", "stretch") != "stretch") {
        refuse(node, "attribute keep_aspect_ratio_policy is not supported");
      }
      for (const char* a : {"antialias", "keep_aspect_ratio_policy"}) remove_attribute(node, a);
    } else if (kChangedAt18.count(op)) {
      refuse(node, "its opset 18 form is not supported (ONNX's library here knows opsets up to 17)");
    }
    *rewritten.Add() = node;
  }
  // The rebuilt list, which includes any expansions, replaces the original node list.
  model.mutable_graph()->mutable_node()->Swap(&rewritten);
  for (auto& opset : *model.mutable_opset_import()) {
    // Only the default ONNX domain, written as empty or as ai.onnx, is lowered to 17; other
    // domains keep their versions.
    if (opset.domain().empty() || opset.domain() == "ai.onnx") opset.set_version(17);
  }
}

}  // namespace vorn::onnx_import
