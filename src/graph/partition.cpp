/*
 * Splits a graph's nodes, in stored order, into chains. A node joins the most recent group only
 * when all of these hold: its op is fusable, its first operand is that group's output and is read
 * nowhere else, no node of the group shares its weight file name, and its second operand is not
 * produced inside the group. Otherwise it starts a new group. Each group's parameters are then its
 * inputs in value-name order.
 */
#include "graph/partition.h"

#include <algorithm>

#include "frame/opcodes.h"

namespace libvorn::graph {

namespace {

using vorn::frame::OpCode;

// Readers of each tensor: every operand position that names it, plus every
// time it is marked as a graph output.
std::vector<size_t> use_counts(const AneGraph& graph) {
  std::vector<size_t> counts(graph.tensors.size(), 0);
  auto count = [&](uint32_t id) {
    if (id < counts.size()) ++counts[id];
  };
  for (const GraphNode& node : graph.nodes) {
    for (uint32_t id : node.inputs) count(id);
  }
  for (uint32_t id : graph.outputs) count(id);
  return counts;
}

// CONV2D and CAST are excluded; node_to_fragment throws for both.
bool is_fusable(int32_t op) {
  return op >= 0 && op < vorn::frame::kOpCodeCount && op != int32_t(OpCode::CONV2D) && op != int32_t(OpCode::CAST);
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void add_distinct(std::vector<uint32_t>& ids, uint32_t id) {
  if (!contains(ids, id)) ids.push_back(id);
}

// The node's first operand is the group's result and nobody else reads it.
bool continues_chain(const GraphNode& node, const GraphGroup& group, const std::vector<size_t>& uses) {
  // A graph output counts as a reader, so a result that is also a graph output has two uses and
  // ends the chain.
  return !node.inputs.empty() && node.inputs[0] == group.output && uses[group.output] == 1;
}

// Two nodes of one program cannot share a weight file name.
bool weight_file_is_new(const AneGraph& graph, const GraphNode& node, const GraphGroup& group) {
  if (node.weight_file.empty()) return true;
  return std::none_of(group.nodes.begin(), group.nodes.end(),
                      [&](uint32_t k) { return graph.nodes[k].weight_file == node.weight_file; });
}

// The second operand must come from outside the group.
bool second_operand_is_outside(const AneGraph& graph, const GraphNode& node, const GraphGroup& group) {
  if (node.inputs.size() < 2) return true;
  return std::none_of(group.nodes.begin(), group.nodes.end(),
                      [&](uint32_t k) { return graph.nodes[k].output == node.inputs[1]; });
}

}  // namespace

std::vector<GraphGroup> partition(const AneGraph& graph) {
  const std::vector<size_t> uses = use_counts(graph);
  std::vector<GraphGroup> groups;
  for (const GraphNode& node : graph.nodes) {
    // Only the last group can be extended; a node never joins an earlier one.
    GraphGroup* last = groups.empty() ? nullptr : &groups.back();
    if (last && is_fusable(node.op) && continues_chain(node, *last, uses) &&
        weight_file_is_new(graph, node, *last) && second_operand_is_outside(graph, node, *last)) {
      last->nodes.push_back(node.id);
      last->output = node.output;
      // Operand 0 is the group's previous output, so only the later operands can become new group
      // inputs.
      for (size_t i = 1; i < node.inputs.size(); ++i) add_distinct(last->inputs, node.inputs[i]);
      continue;
    }
    GraphGroup group;
    group.nodes = {node.id};
    for (uint32_t id : node.inputs) add_distinct(group.inputs, id);
    group.output = node.output;
    groups.push_back(std::move(group));
  }
  for (GraphGroup& group : groups) group.parameters = in_parameter_order(group.inputs);
  return groups;
}

std::string value_name(uint32_t tensor_id) { return "t" + std::to_string(tensor_id); }

// Example: ids 2, 11 and 100 come back as 100, 11, 2.
std::vector<uint32_t> in_parameter_order(std::vector<uint32_t> tensor_ids) {
  std::sort(tensor_ids.begin(), tensor_ids.end(),
            [](uint32_t a, uint32_t b) { return value_name(a) < value_name(b); });
  return tensor_ids;
}

}  // namespace libvorn::graph
