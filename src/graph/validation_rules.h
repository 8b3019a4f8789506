// The per-operation rules of graph validation: one entry per op code, each
// appending its failures (with the node's prefix) to the report.
#pragma once

#include <string>
#include <vector>

#include "graph/graph_model.h"

namespace libvorn::graph {

// "node {id} (op {op}): "
std::string node_prefix(const GraphNode& node);
// "[{N},{C},{H},{S}]" as the messages write shapes.
std::string shape_text(const TensorShape& shape);

// What is wrong with a piecewise-linear activation's interval, or "" when
// x_min < x_max and both are finite. A NaN, infinite, reversed or empty
// interval gives no segments (their slopes would be NaN or infinite).
std::string pwl_bounds_problem(float x_min, float x_max);

// Appends the failures of the node's operation rules. Every input id and the
// output id must name a tensor of the graph.
void check_operation_rules(const AneGraph& graph, const GraphNode& node, std::vector<std::string>& report);

}  // namespace libvorn::graph
