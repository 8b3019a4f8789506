/*
 * Turns serialized ONNX model bytes into MIL program text and a weight file. import_onnx runs its
 * stages in a fixed order: load with shape bindings, then fold constants and re-infer shapes until
 * folding stops. It then drops nodes no output needs, fuses patterns and rejects unsupported ops.
 * Next it gathers static shapes, collapses high ranks and checks ranks. Finally it declares
 * parameters, emits each node through its handler and binds the results. ImportState carries the
 * constants, shapes and ONNX-to-MIL bindings across these stages.
 */
#include "onnx/importer.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "onnx/emit_context.h"
#include "onnx/fold.h"
#include "onnx/fuse_patterns.h"
#include "onnx/import_state.h"
#include "onnx/rank_collapse.h"

namespace vorn::onnx_import {
namespace {

using onnx::GraphProto;
using onnx::TensorProto;

constexpr size_t kMaxRank = 5;

void collect_shapes(const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& infos,
                    std::map<std::string, ValueShape>& out) {
  // Only tensor values whose every dimension is a fixed number are kept. A shape such as [1, N, 3]
  // with a symbolic N is skipped entirely. Later calls overwrite earlier entries of the same name.
  for (const auto& info : infos) {
    if (!info.type().has_tensor_type()) continue;
    const auto& tt = info.type().tensor_type();
    if (!tt.has_shape()) continue;
    ValueShape v{tt.elem_type(), {}};
    bool known = true;
    for (const auto& d : tt.shape().dim()) {
      known = known && d.has_dim_value();
      v.dims.push_back(d.dim_value());
    }
    if (known) out[info.name()] = v;
  }
}

// Keeps only the nodes some graph output needs.
void remove_dead_nodes(GraphProto& graph) {
  std::set<std::string> needed;
  for (const auto& out : graph.output()) needed.insert(out.name());
  std::vector<bool> keep(size_t(graph.node_size()), false);
  // Walks nodes backward, relying on topological order. A node is kept when any non-empty output
  // is needed, and its inputs then become needed. Kept nodes are moved out in their original
  // order.
  for (int i = graph.node_size(); i-- > 0;) {
    const auto& node = graph.node(i);
    for (const auto& o : node.output()) keep[size_t(i)] = keep[size_t(i)] || (!o.empty() && needed.count(o));
    if (!keep[size_t(i)]) continue;
    for (const auto& in : node.input()) needed.insert(in);
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (int i = 0; i < graph.node_size(); ++i) {
    if (keep[size_t(i)]) kept.Add()->Swap(graph.mutable_node(i));
  }
  graph.mutable_node()->Swap(&kept);
}

// Every node without a handler, all named at once.
void check_supported(const GraphProto& graph, int opset) {
  std::vector<std::string> missing;
  for (const auto& node : graph.node()) {
    if (!find_handler(node.op_type())) missing.push_back(describe_node(node));
  }
  if (missing.empty()) return;
  std::string text = "unsupported operation";
  // Pluralises the message, for example "unsupported operations at opset 17: " followed by every
  // node description.
  text += missing.size() > 1 ? "s at opset " : " at opset ";
  text += std::to_string(opset) + ": ";
  for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  throw std::invalid_argument(text);
}

// Constants may be empty (an empty shape vector); what the program computes may not.
void check_ranks(const std::map<std::string, ValueShape>& shapes, const ConstantTable& constants) {
  for (const auto& [name, v] : shapes) {
    // Constants are exempt. Computed values must have rank 5 or less, an element count
    // checked_numel accepts, and no zero dimension.
    if (constants.count(name)) continue;
    if (v.dims.size() > kMaxRank) {
      throw std::invalid_argument("value '" + name + "' has rank " + std::to_string(v.dims.size()) +
                                  ": MIL tensors have rank 5 at most");
    }
    checked_numel(v.dims, "value '" + name + "'");
    for (int64_t d : v.dims) {
      if (d == 0) throw std::invalid_argument("value '" + name + "' is empty (a dimension of size 0)");
    }
  }
}

MilType boundary_type(int32_t elem_type, const std::string& what) {
  switch (elem_type) {
    // MIL has no fp64: a double input or output is float32 at the boundary.
    case TensorProto::FLOAT: case TensorProto::DOUBLE: return MilType::fp32;
    case TensorProto::FLOAT16: return MilType::fp16;
    case TensorProto::INT64: case TensorProto::INT32: case TensorProto::INT16: case TensorProto::INT8:
    case TensorProto::UINT8: case TensorProto::UINT16: case TensorProto::UINT32: case TensorProto::UINT64:
      return MilType::int32;
    case TensorProto::BOOL: return MilType::boolean;
    default:
      throw std::invalid_argument(what + " has element type " + elem_type_name(elem_type) +
                                  ": inputs and outputs are floats of 16 or 32 bits, integers or bool");
  }
}

}  // namespace

ImportedProgram import_onnx(const std::string& bytes, const std::string& folder, const ShapeBindings& bindings) {
  ImportState state;
  onnx::ModelProto model = load_model(bytes, folder, bindings, state.constants);
  const int opset = default_opset(model);
  GraphProto& graph = *model.mutable_graph();
  // A program may take nothing, but it must give something.
  if (graph.output_size() == 0) throw std::invalid_argument("the model has no outputs");
  while (fold_constants(model, state.constants)) infer_shapes(model);
  remove_dead_nodes(graph);
  fuse_patterns(graph, state.constants, static_shapes(graph), opset);
  // Runs after fusion, so the fused op types are looked up as well.
  check_supported(graph, opset);

  collect_shapes(graph.input(), state.shapes);
  collect_shapes(graph.value_info(), state.shapes);
  collect_shapes(graph.output(), state.shapes);
  // A constant's own type and dimensions override any declared shape for that name.
  for (const auto& [name, t] : state.constants) state.shapes[name] = ValueShape{t.elem_type, t.dims};
  collapse_high_ranks(graph, state.shapes, state.constants);
  check_ranks(state.shapes, state.constants);

  ImportedProgram program;
  for (const auto& input : graph.input()) {
    // A graph input that also has a constant value is not a parameter.
    if (state.constants.count(input.name())) continue;
    auto s = state.shapes.find(input.name());
    if (s == state.shapes.end()) throw std::invalid_argument("input '" + input.name() + "' has no static shape");
    ProgramValue p{input.name(), state.writer.fresh(input.name()),
                   boundary_type(s->second.elem_type, "input '" + input.name() + "'"), s->second.dims};
    program.inputs.push_back(p);
  }
  for (const auto& output : graph.output()) {
    auto s = state.shapes.find(output.name());
    if (s == state.shapes.end()) {
      throw std::invalid_argument("output '" + output.name() + "' has no static shape");
    }
    const MilType type = boundary_type(s->second.elem_type, "output '" + output.name() + "'");
    std::string mil_name = state.writer.fresh(output.name());
    // The output's MIL name is reserved before any node is emitted.
    state.reserved[output.name()] = mil_name;
    // A conversion is needed when the boundary type differs from mil_type_for's type, or when the
    // output is a scalar.
    state.output_needs_cast[output.name()] = type != mil_type_for(s->second.elem_type) || s->second.dims.empty();
    program.outputs.push_back(ProgramValue{output.name(), mil_name, type, s->second.dims});
  }

  for (ProgramValue& p : program.inputs) {
    // Parameters and results have rank 1 at least: a scalar travels as [1].
    const bool scalar = p.dims.empty();
    // A scalar input is declared as [1], then squeezed back to rank 0 for the body.
    if (scalar) p.dims = {1};
    state.writer.add_parameter(p.mil_name, p.type, p.dims);
    MilValue v{p.mil_name, p.type, p.dims};
    if (scalar) {
      v.name = state.writer.op("squeeze", p.type, {}, {{"x", v.name}}, p.mil_name + "_scalar");
      v.dims = {};
    }
    // fp32 parameters are cast to fp16, and the ONNX name is bound to the fp16 value.
    if (p.type == MilType::fp32) {
      v.name = state.writer.op("cast", MilType::fp16, p.dims,
                               {{"dtype", MilWriter::string_literal("fp16")}, {"x", p.mil_name}}, p.mil_name + "_fp16");
      v.type = MilType::fp16;
    }
    state.bound[p.onnx_name] = v;
  }

  for (const onnx::NodeProto& node : graph.node()) {
    EmitContext ctx(state, node, opset);
    (*find_handler(node.op_type()))(ctx);
  }

  for (ProgramValue& p : program.outputs) {
    MilValue v = state.value(p.onnx_name);
    // A scalar result is reshaped to [1] to meet the rank-1 rule for results.
    if (p.dims.empty()) {
      p.dims = {1};
      v.name = state.writer.op("reshape", v.type, p.dims, {{"shape", MilWriter::ints_literal({1})}, {"x", v.name}},
                               p.mil_name + "_1d");
      v.dims = p.dims;
    }
    // If the final value does not already carry the reserved name, an identity or cast writes it
    // under that name, converting the type when it differs.
    if (v.name != p.mil_name) {
      if (v.type == p.type) {
        state.writer.op_as(p.mil_name, "identity", p.type, p.dims, {{"x", v.name}});
      } else {
        state.writer.op_as(p.mil_name, "cast", p.type, p.dims,
                           {{"dtype", MilWriter::string_literal(mil_type_name(p.type))}, {"x", v.name}});
      }
    }
    state.writer.add_result(p.mil_name);
  }
  program.mil_text = state.writer.program_text();
  program.weight_file = state.writer.weight_file();
  return program;
}

ImportedProgram import_onnx_file(const std::string& path, const ShapeBindings& shapes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot open '" + path + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A path with no directory part is read relative to the current directory.
  if (folder.empty()) folder = ".";
  return import_onnx(bytes.str(), folder, shapes);
}

}  // namespace vorn::onnx_import
