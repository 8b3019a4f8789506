// The partition of a graph into chains: each node after a group's first one
// consumes the previous node's result, which nothing else reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph_model.h"

namespace libvorn::graph {

struct GraphGroup {
  std::vector<uint32_t> nodes;   // execution order; never empty
  // The distinct tensors the group reads from outside, first occurrence first:
  // the first node's inputs in operand order, then later nodes' further inputs.
  // A tensor read twice (MUL(x, x)) is one parameter of the group's program.
  std::vector<uint32_t> inputs;
  // The same tensors in parameter order (in_parameter_order): the fused
  // program declares its parameters, and the execution passes its input
  // surfaces, in this order.
  std::vector<uint32_t> parameters;
  uint32_t output = 0;           // the last node's output
};

std::vector<GraphGroup> partition(const AneGraph& graph);

// "t{id}": the name of a tensor's value in generated programs.
std::string value_name(uint32_t tensor_id);
// The ids ordered as their value names compare byte by byte ("t10" before
// "t9"): the order of a fused program's parameters and of its input surfaces.
std::vector<uint32_t> in_parameter_order(std::vector<uint32_t> tensor_ids);

}  // namespace libvorn::graph
