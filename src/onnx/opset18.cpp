#include "onnx/opset18.h"

#include <map>
#include <set>
#include <stdexcept>

#include "onnx/attributes.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {
namespace {

const std::set<std::string> kReduceWithAxesInput = {"ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd",
                                                    "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
                                                    "ReduceSumSquare"};
// Op types whose opset 18 form differs from opset 17's in ways not rewritten here.
const std::set<std::string> kChangedAt18 = {"Pad", "ScatterElements", "ScatterND", "LpPool", "Col2Im",
                                            "CenterCropPad", "GroupNormalization", "BitwiseAnd", "BitwiseOr",
                                            "BitwiseXor", "BitwiseNot", "OptionalHasElement",
                                            "OptionalGetElement"};

void remove_attribute(onnx::NodeProto& node, const std::string& name) {
  auto* attrs = node.mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i) {
    if (attrs->Get(i).name() == name) {
      attrs->DeleteSubrange(i, 1);
      return;
    }
  }
}

[[noreturn]] void refuse(const onnx::NodeProto& node, const std::string& why) {
  throw std::invalid_argument(describe_node(node) + " at opset 18: " + why);
}

}  // namespace

void rewrite_opset18_as_17(onnx::ModelProto& model) {
  std::map<std::string, const onnx::TensorProto*> initialisers;
  for (const auto& t : model.graph().initializer()) initialisers[t.name()] = &t;
  std::map<std::string, const onnx::NodeProto*> constant_nodes;
  for (const auto& n : model.graph().node()) {
    if (n.op_type() == "Constant" && n.output_size() == 1) constant_nodes[n.output(0)] = &n;
  }
  for (onnx::NodeProto& node : *model.mutable_graph()->mutable_node()) {
    const std::string& op = node.op_type();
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
      for (double v : axes.values) a->add_ints(int64_t(v));
      node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
    } else if (op == "Split" && has_attribute(node, "num_outputs")) {
      if (attr_int(node, "num_outputs", 0) != node.output_size()) refuse(node, "num_outputs differs from its outputs");
      remove_attribute(node, "num_outputs");  // opset 17 splits equally into its outputs
    } else if (op == "Resize") {
      if (attr_int(node, "antialias", 0) != 0) refuse(node, "attribute antialias = 1 is not supported");
      if (has_attribute(node, "axes")) refuse(node, "attribute axes is not supported");
      if (attr_string(node, "keep_aspect_ratio_policy", "stretch") != "stretch") {
        refuse(node, "attribute keep_aspect_ratio_policy is not supported");
      }
      for (const char* a : {"antialias", "keep_aspect_ratio_policy"}) remove_attribute(node, a);
    } else if (kChangedAt18.count(op)) {
      refuse(node, "its opset 18 form is not supported (ONNX's library here knows opsets up to 17)");
    }
  }
  for (auto& opset : *model.mutable_opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx") opset.set_version(17);
  }
}

}  // namespace vorn::onnx_import
