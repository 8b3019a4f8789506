/*
 * Lowers a group into one fused MIL program and its weight files, then hands the program text and
 * weights to the runtime, which compiles and loads them under the given name.
 */
#include "graph/mil_backend.h"

#include <stdexcept>

#include "runtime/ane_program.h"

namespace libvorn::graph {

// Only the first node's x is the group's first input. Weight files are gathered in node order, and
// parameters follow group.parameters, which is the order build_fused declares them.
GroupProgram MilBackend::lower_group(const AneGraph& graph, const GraphGroup& group) {
  if (group.inputs.empty() || group.nodes.empty()) {
    throw std::invalid_argument("MilBackend::compile: group without inputs or nodes");
  }
  std::vector<FusedInput> parameters;
  for (uint32_t id : group.parameters) parameters.push_back({value_name(id), graph.tensor(id).shape});

  std::vector<vorn::mil::MilFragment> fragments;
  std::vector<vorn::mil::WeightFile> weights;
  std::string x = value_name(group.inputs.front());
  for (uint32_t node_id : group.nodes) {
    const GraphNode& node = graph.node(node_id);
    const std::string out = value_name(node.output);
    fragments.push_back(node_to_fragment(graph, node, x, out));
    x = out;  // the next node of the chain reads this one's result first
    for (auto& file : node_weight_files(graph, node)) weights.push_back(std::move(file));
  }
  return {build_fused(parameters, fragments), std::move(weights)};
}

vorn::runtime::AneProgram* MilBackend::compile(const AneGraph& graph, const GraphGroup& group,
                                               const std::string& name) {
  const GroupProgram lowered = lower_group(graph, group);
  return vorn::runtime::ane_compile_load(lowered.program.text, lowered.weights, name);
}

}  // namespace libvorn::graph
