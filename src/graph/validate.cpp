// Graph validation: the structural steps in their fixed order, then the
// per-operation rules and the equal-operand rule. Every failure is reported;
// nothing stops early except a graph without inputs or outputs.
#include <deque>
#include <set>
#include <unordered_set>

#include "frame/opcodes.h"
#include "graph/graph_model.h"
#include "graph/validation_rules.h"

namespace libvorn::graph {

namespace {

using Report = std::vector<std::string>;

// Each tensor is checked on its own, so every bad shape is reported with its id and name.
void check_tensor_shapes(const AneGraph& g, Report& report) {
  for (const GraphTensor& t : g.tensors) {
    try {
      vorn::frame::validate_shape(t.shape.dims());
    } catch (const std::exception& e) {
      report.push_back("tensor " + std::to_string(t.id) + " (\"" + t.name + "\"): " + e.what());
    }
  }
}

// An operand must be a graph input or an earlier node's output. A node's output becomes available
// only after its own operands are checked, so a node that reads its own output is reported.
void check_availability(const AneGraph& g, Report& report) {
  std::unordered_set<uint32_t> available(g.inputs.begin(), g.inputs.end());
  for (const GraphNode& node : g.nodes) {
    for (uint32_t id : node.inputs) {
      if (!available.count(id)) {
        report.push_back(node_prefix(node) + "input tensor " + std::to_string(id) +
                         " is not produced by any prior node and is not a graph input");
      }
    }
    available.insert(node.output);
  }
  for (uint32_t id : g.outputs) {
    // Out-of-range ids are reported here, and check_reachability skips them.
    if (id >= g.tensors.size()) {
      report.push_back("graph output tensor id " + std::to_string(id) + " is out of range");
    } else if (!available.count(id)) {
      report.push_back("graph output tensor " + std::to_string(id) + " is not reachable from any node or graph input");
    }
  }
}

// Kahn's algorithm over the producer relation.
void check_cycles(const AneGraph& g, Report& report) {
  if (g.nodes.empty()) return;
  const size_t count = g.nodes.size();
  // Each tensor maps to the node that writes it, the later one on duplicates. Graph inputs are
  // reset to -1, so a node writing one adds no edge.
  std::vector<int64_t> producer(g.tensors.size(), -1);
  for (const GraphNode& node : g.nodes) {
    if (node.output < producer.size()) producer[node.output] = node.id;
  }
  for (uint32_t id : g.inputs) {
    if (id < producer.size()) producer[id] = -1;
  }
  std::vector<size_t> predecessors(count, 0);
  std::vector<std::vector<size_t>> successors(count);
  for (size_t k = 0; k < count; ++k) {
    // Only distinct producers count, so MUL(x, x) adds one predecessor and one matching successor
    // entry.
    std::set<int64_t> distinct;
    for (uint32_t id : g.nodes[k].inputs) {
      const int64_t p = id < producer.size() ? producer[id] : -1;
      if (p >= 0 && size_t(p) < count) distinct.insert(p);
    }
    predecessors[k] = distinct.size();
    for (int64_t p : distinct) successors[size_t(p)].push_back(k);
  }
  std::deque<size_t> queue;
  for (size_t k = 0; k < count; ++k) {
    if (predecessors[k] == 0) queue.push_back(k);
  }
  size_t processed = 0;
  while (!queue.empty()) {
    const size_t k = queue.front();
    queue.pop_front();
    ++processed;
    for (size_t next : successors[k]) {
      if (--predecessors[next] == 0) queue.push_back(next);
    }
  }
  // Nodes left unprocessed lie on or behind a cycle. Example: node 0 reads node 1's output and
  // node 1 reads node 0's. Each has one predecessor, nothing enters the queue, and the message
  // says 0 of 2.
  if (processed != count) {
    report.push_back("graph contains a cycle: topological sort processed " + std::to_string(processed) + " of " +
                     std::to_string(count) + " nodes");
  }
}

// One pass in stored order marks a node's output as reached only when every operand already is. A
// node with no operands therefore reaches its output.
void check_reachability(const AneGraph& g, Report& report) {
  std::unordered_set<uint32_t> reached(g.inputs.begin(), g.inputs.end());
  for (const GraphNode& node : g.nodes) {
    bool all = true;
    for (uint32_t id : node.inputs) all = all && reached.count(id);
    if (all) reached.insert(node.output);
  }
  for (uint32_t id : g.outputs) {
    if (id < g.tensors.size() && !reached.count(id)) {
      report.push_back("graph output tensor " + std::to_string(id) + " (\"" + g.tensors[id].name +
                       "\") is not reachable from any graph input");
    }
  }
}

// Guards the rule checks, which index the tensor table without bounds checks.
bool names_only_tensors(const AneGraph& g, const GraphNode& node) {
  if (node.output >= g.tensors.size()) return false;
  for (uint32_t id : node.inputs) {
    if (id >= g.tensors.size()) return false;
  }
  return true;
}

// The Neural Engine adds, multiplies, subtracts and divides only operands of
// one shape: it does not broadcast, and its input surfaces must all be one size.
void check_equal_operands(const AneGraph& g, const GraphNode& node, Report& report) {
  using vorn::frame::OpCode;
  const auto op = OpCode(node.op);
  // A node with fewer than two operands is reported by binary_rules, not here.
  if (op != OpCode::ADD && op != OpCode::MUL && op != OpCode::SUB && op != OpCode::REAL_DIV) return;
  if (node.inputs.size() < 2) return;
  const TensorShape& first = g.tensors[node.inputs[0]].shape;
  for (size_t i = 1; i < node.inputs.size(); ++i) {
    const TensorShape& other = g.tensors[node.inputs[i]].shape;
    // The whole shape is compared, though the message prints only C and S.
    if (other != first) {
      report.push_back(node_prefix(node) + "input 0 shape [1," + std::to_string(first.c) + ",1," +
                       std::to_string(first.s) + "] != input " + std::to_string(i) + " shape [1," +
                       std::to_string(other.c) + ",1," + std::to_string(other.s) + "] (ANE constraint #18)");
    }
  }
}

}  // namespace

std::vector<std::string> AneGraph::validate() const {
  Report report;
  if (inputs.empty()) report.push_back("graph has no inputs");
  if (outputs.empty()) report.push_back("graph has no outputs");
  // Only this case stops early; every later check runs and appends to the same report.
  if (!report.empty()) return report;
  check_tensor_shapes(*this, report);
  check_availability(*this, report);
  check_cycles(*this, report);
  check_reachability(*this, report);
  // A node naming a tensor that does not exist was reported above; its
  // operation rules would have nothing to read.
  for (const GraphNode& node : nodes) {
    if (names_only_tensors(*this, node)) check_operation_rules(*this, node, report);
  }
  // Every operation-rule message comes before any equal-operand message.
  for (const GraphNode& node : nodes) {
    if (names_only_tensors(*this, node)) check_equal_operands(*this, node, report);
  }
  return report;
}

}  // namespace libvorn::graph
