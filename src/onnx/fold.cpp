/*
 * Folds constants in one pass over the graph's nodes, in order. For each node with a fold
 * evaluator, it collects the inputs' known values and static shapes, runs the evaluator, stores
 * each named result both as a graph initialiser and in `constants`, and drops the node. Because
 * later nodes look up `constants`, a chain of foldable nodes collapses in one pass. Nodes that
 * cannot fold, or whose results are too large, are kept in their original order. Static shapes are
 * read once from the graph's declared value infos and initialisers.
 */
#include "onnx/fold.h"

#include <stdexcept>

#include "onnx/attributes.h"
#include "onnx/fold_kernels.h"

namespace vorn::onnx_import {
namespace {

// Records only tensor types that carry a shape, and drops a shape if any dimension lacks a fixed
// value. For example [N, 3] is left out, while [1, 3] is recorded.
void add_shapes(std::map<std::string, std::vector<int64_t>>& out,
                const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& infos) {
  for (const auto& info : infos) {
    if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) continue;
    std::vector<int64_t> dims;
    bool known = true;
    for (const auto& d : info.type().tensor_type().shape().dim()) {
      known = known && d.has_dim_value();
      // An unknown dimension still pushes its dim_value, but `known` then discards the whole
      // shape.
      dims.push_back(d.dim_value());
    }
    if (known) out[info.name()] = dims;
  }
}

}  // namespace

// Later sources overwrite earlier ones: value_info overrides inputs, outputs override both, and
// initialiser dims are applied last.
std::map<std::string, std::vector<int64_t>> static_shapes(const onnx::GraphProto& graph) {
  std::map<std::string, std::vector<int64_t>> out;
  add_shapes(out, graph.input());
  add_shapes(out, graph.value_info());
  add_shapes(out, graph.output());
  for (const auto& t : graph.initializer()) out[t.name()] = std::vector<int64_t>(t.dims().begin(), t.dims().end());
  return out;
}

bool fold_constants(onnx::ModelProto& model, ConstantTable& constants) {
  onnx::GraphProto& graph = *model.mutable_graph();
  // Shapes are taken once, before the pass. Values folded during the pass reach later nodes
  // through `constants`, whose dims take priority when shapes are gathered below.
  const auto shapes = static_shapes(graph);
  bool changed = false;
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    const FoldEntry* entry = find_fold(node.op_type());
    bool foldable = entry != nullptr;
    FoldInputs in;
    for (int i = 0; foldable && i < node.input_size(); ++i) {
      const std::string& name = node.input(i);
      // An empty name is an omitted optional input: it gets a null value and a null shape and
      // never blocks folding.
      auto c = name.empty() ? constants.end() : constants.find(name);
      auto s = name.empty() ? shapes.end() : shapes.find(name);
      in.values.push_back(c == constants.end() ? nullptr : &c->second);
      in.shapes.push_back(c != constants.end() ? &c->second.dims : s == shapes.end() ? nullptr : &s->second);
      if (name.empty()) continue;
      // Shape and Size need only each input's shape, while every other op needs each input's
      // value. The loop stops at the first input that fails the test. A node with no inputs, such
      // as Constant, stays foldable.
      foldable = entry->needs_values ? c != constants.end() : in.shapes.back() != nullptr;
    }
    std::vector<Tensor> results;
    if (foldable) {
      try {
        results = entry->fn(node, in);
      } catch (const std::out_of_range&) {
        throw std::invalid_argument(describe_node(node) + ": malformed inputs for its op type");
      } catch (const TooLargeToFold&) {
        foldable = false;
      }
      // A result of more than kLargestFolded (2^24 = 16777216) elements also keeps the node.
      for (const Tensor& t : results) foldable = foldable && t.numel() <= kLargestFolded;
    }
    if (!foldable) {
      // Swap moves the node into kept without copying it, so kept holds the unfolded nodes in
      // graph order.
      kept.Add()->Swap(&node);
      continue;
    }
    for (int i = 0; i < node.output_size() && size_t(i) < results.size(); ++i) {
      if (node.output(i).empty()) continue;
      // Each named result is written as an initialiser and also becomes a constant, so later nodes
      // in this pass can fold from it.
      encode_tensor(results[size_t(i)], node.output(i), graph.add_initializer());
      constants[node.output(i)] = std::move(results[size_t(i)]);
    }
    changed = true;
  }
  // Replaces the graph's node list with the kept nodes.
  graph.mutable_node()->Swap(&kept);
  return changed;
}

}  // namespace vorn::onnx_import
