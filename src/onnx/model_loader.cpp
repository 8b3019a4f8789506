#include "onnx/model_loader.h"

#include <map>
#include <set>
#include <stdexcept>

#include "onnx/checker.h"
#include "onnx/defs/schema.h"
#include "onnx/shape_inference/implementation.h"
#include "onnx/opset18.h"
#include "onnx/tensor_data.h"
#include "onnx/version_converter/convert.h"

namespace vorn::onnx_import {
namespace {

using onnx::ModelProto;
using onnx::TensorProto;

bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Every initialiser decoded (and so checked: data against shape, external
// data inside the folder) before ONNX's checker sees the model; external data
// goes back in as ordinary values.
void decode_initialisers(onnx::GraphProto& graph, const std::string& folder, std::map<std::string, Tensor>& out) {
  for (TensorProto& t : *graph.mutable_initializer()) {
    const std::string name = t.name();
    Tensor decoded = decode_tensor(t, folder);
    if (t.data_location() == TensorProto::EXTERNAL) encode_tensor(decoded, name, &t);
    out[name] = std::move(decoded);
  }
}

void bind_input_shapes(onnx::GraphProto& graph, const ShapeBindings& shapes) {
  std::set<std::string> used;
  std::set<std::string> initialisers;
  for (const TensorProto& t : graph.initializer()) initialisers.insert(t.name());
  for (onnx::ValueInfoProto& input : *graph.mutable_input()) {
    if (initialisers.count(input.name())) continue;
    const std::string what = "input '" + input.name() + "'";
    if (!input.type().has_tensor_type()) throw std::invalid_argument(what + " is not a tensor: no MIL type");
    auto* tensor_type = input.mutable_type()->mutable_tensor_type();
    auto given = shapes.inputs.find(input.name());
    if (given != shapes.inputs.end()) {
      used.insert(given->first);
      tensor_type->mutable_shape()->clear_dim();
      for (int64_t d : given->second) tensor_type->mutable_shape()->add_dim()->set_dim_value(d);
    }
    if (!tensor_type->has_shape()) throw std::invalid_argument(what + " has no shape: give it one");
    for (int i = 0; i < tensor_type->shape().dim_size(); ++i) {
      auto* dim = tensor_type->mutable_shape()->mutable_dim(i);
      if (dim->has_dim_value()) {
        if (dim->dim_value() <= 0) {
          throw std::invalid_argument(what + " dimension " + std::to_string(i) + " is " +
                                      std::to_string(dim->dim_value()) + ": MIL tensors need sizes of at least 1");
        }
        continue;
      }
      auto bound = dim->has_dim_param() ? shapes.dims.find(dim->dim_param()) : shapes.dims.end();
      if (bound == shapes.dims.end()) {
        throw std::invalid_argument(what + " dimension " + std::to_string(i) +
                                    (dim->has_dim_param() ? " is symbolic ('" + dim->dim_param() + "')"
                                                          : std::string(" has no size")) +
                                    ": give its size");
      }
      if (bound->second <= 0) {
        throw std::invalid_argument("size " + std::to_string(bound->second) + " given for '" + bound->first +
                                    "' is not positive");
      }
      dim->set_dim_value(bound->second);
      used.insert(bound->first);
    }
    std::vector<int64_t> dims;
    for (const auto& d : tensor_type->shape().dim()) dims.push_back(d.dim_value());
    checked_numel(dims, what);
  }
  // A size for a name the model does not have is most likely a typo.
  for (const auto& [name, size] : shapes.dims) {
    if (!used.count(name)) throw std::invalid_argument("a size is given for '" + name + "', which no input has");
  }
  for (const auto& [name, dims] : shapes.inputs) {
    if (!used.count(name)) throw std::invalid_argument("a shape is given for '" + name + "', which is not an input");
  }
}

// ONNX's shape inference divides by strides and dilations without looking:
// these attributes (and kernel sizes) must be positive in every node,
// subgraphs included, before it runs.
void check_window_attributes(const onnx::GraphProto& graph) {
  for (const auto& node : graph.node()) {
    for (const auto& a : node.attribute()) {
      if (a.name() == "strides" || a.name() == "dilations" || a.name() == "kernel_shape") {
        for (int64_t v : a.ints()) {
          if (v < 1) {
            throw std::invalid_argument("node '" + node.name() + "' (" + node.op_type() + "): attribute " + a.name() +
                                        " = " + std::to_string(v) + " must be positive");
          }
        }
      }
      if (a.has_g()) check_window_attributes(a.g());
      for (const auto& g : a.graphs()) check_window_attributes(g);
    }
  }
}

// The rank of every value whose shape the graph states (after inference).
std::map<std::string, int> known_ranks(const onnx::GraphProto& graph) {
  std::map<std::string, int> ranks;
  auto note = [&](const onnx::ValueInfoProto& v) {
    if (v.type().has_tensor_type() && v.type().tensor_type().has_shape()) {
      ranks[v.name()] = v.type().tensor_type().shape().dim_size();
    }
  };
  for (const auto& v : graph.input()) note(v);
  for (const auto& v : graph.value_info()) note(v);
  for (const auto& t : graph.initializer()) ranks[t.name()] = t.dims_size();
  return ranks;
}

// ONNX's version converter, taking Gemm from opset 6 to 7, reads both sizes
// of A and of B without looking at their ranks: before a model that old is
// converted, both must be declared matrices. The ranks come from what the
// graph declares, not from shape inference, whose Gemm of those opsets
// indexes the same dimensions unchecked.
void check_gemm_before_conversion(const ModelProto& model, int opset) {
  if (opset > 6) return;
  const std::map<std::string, int> ranks = known_ranks(model.graph());
  for (const auto& node : model.graph().node()) {
    if (node.op_type() != "Gemm") continue;
    for (int i = 0; i < 2; ++i) {
      const auto r = i < node.input_size() ? ranks.find(node.input(i)) : ranks.end();
      if (r == ranks.end() || r->second != 2) {
        throw std::invalid_argument("node '" + node.name() + "' (Gemm) at opset " + std::to_string(opset) +
                                    ": input " + (i == 0 ? "A" : "B") +
                                    " must be a matrix of known shape to convert the model to opset " +
                                    std::to_string(kConvertTo));
      }
    }
  }
}

// ONNX's shape inference for LayerNormalization's statistics outputs
// indexes the input's shape by `axis` without checking its range: the ranks
// are inferred first on a copy without those outputs, and an axis out of
// range is refused.
void check_layer_norm_axes(const ModelProto& model) {
  ModelProto copy = model;
  bool any = false;
  for (auto& node : *copy.mutable_graph()->mutable_node()) {
    if (node.op_type() == "LayerNormalization" && node.output_size() > 1) {
      node.mutable_output()->DeleteSubrange(1, node.output_size() - 1);
      any = true;
    }
  }
  if (!any) return;
  try {
    onnx::ShapeInferenceOptions options(/*check_type=*/true, /*strict_mode=*/1, /*data_prop=*/true);
    onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("shape inference failed: ") + e.what());
  }
  const std::map<std::string, int> ranks = known_ranks(copy.graph());
  for (const auto& node : model.graph().node()) {
    if (node.op_type() != "LayerNormalization" || node.output_size() < 2 || node.input_size() < 1) continue;
    auto r = ranks.find(node.input(0));
    if (r == ranks.end()) continue;
    int64_t axis = -1;
    for (const auto& a : node.attribute()) {
      if (a.name() == "axis") axis = a.i();
    }
    if (axis < -int64_t(r->second) || axis >= int64_t(r->second)) {
      throw std::invalid_argument("node '" + node.name() + "' (LayerNormalization): attribute axis = " +
                                  std::to_string(axis) + " is out of range for an input of rank " +
                                  std::to_string(r->second));
    }
  }
}

}  // namespace

int default_opset(const ModelProto& model) {
  for (const auto& opset : model.opset_import()) {
    if (is_default_domain(opset.domain())) return int(opset.version());
  }
  return 0;
}

void infer_shapes(ModelProto& model) {
  try {
    onnx::ShapeInferenceOptions options(/*check_type=*/true, /*strict_mode=*/1, /*data_prop=*/true);
    onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("shape inference failed: ") + e.what());
  }
}

ModelProto load_model(const std::string& bytes, const std::string& folder, const ShapeBindings& shapes,
                      std::map<std::string, Tensor>& initialisers) {
  ModelProto model;
  if (bytes.empty() || !model.ParseFromString(bytes)) {
    throw std::invalid_argument("not an ONNX model: the file cannot be parsed (malformed or truncated)");
  }
  if (!model.has_graph()) throw std::invalid_argument("not an ONNX model: it has no graph");
  int opset = default_opset(model);
  if (opset == 0) throw std::invalid_argument("the model imports no default-domain (ai.onnx) opset");
  if (opset > kNewestOpset) {
    throw std::invalid_argument("opset " + std::to_string(opset) + " is newer than the newest supported (" +
                                std::to_string(kNewestOpset) + ")");
  }
  for (const auto& node : model.graph().node()) {
    if (!is_default_domain(node.domain())) {
      throw std::invalid_argument("node '" + node.name() + "' (" + node.op_type() + ") is in domain '" +
                                  node.domain() + "': only the default ONNX domain maps to MIL");
    }
  }
  // ONNX's library knows opsets up to 17; a newer model is rewritten into
  // its opset 17 form first.
  const int known = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map().at("").second;
  if (opset > known && opset == 18 && known == 17) {
    rewrite_opset18_as_17(model);
    opset = 17;
  }
  decode_initialisers(*model.mutable_graph(), folder, initialisers);
  if (opset > known) {
    throw std::invalid_argument("opset " + std::to_string(opset) + " is newer than ONNX's library here knows (" +
                                std::to_string(known) + ")");
  }
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("the model is not valid ONNX: ") + e.what());
  }
  check_window_attributes(model.graph());
  // ONNX's checker lets a graph output that nothing defines through, and its
  // version converter then follows a null producer.
  std::set<std::string> defined;
  for (const auto& v : model.graph().input()) defined.insert(v.name());
  for (const auto& t : model.graph().initializer()) defined.insert(t.name());
  for (const auto& node : model.graph().node()) defined.insert(node.output().begin(), node.output().end());
  for (const auto& v : model.graph().output()) {
    if (!defined.count(v.name())) throw std::invalid_argument("output '" + v.name() + "' is produced by no node");
  }
  if (opset < kOldestOpset) {
    check_gemm_before_conversion(model, opset);
    try {
      model = onnx::version_conversion::ConvertVersion(model, kConvertTo);
    } catch (const std::exception& e) {
      throw std::invalid_argument("converting opset " + std::to_string(opset) + " to " +
                                  std::to_string(kConvertTo) + " failed: " + e.what());
    }
  }
  bind_input_shapes(*model.mutable_graph(), shapes);
  check_layer_norm_axes(model);
  infer_shapes(model);
  return model;
}

}  // namespace vorn::onnx_import
