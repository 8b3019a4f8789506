/*
 * Builds the graph by appending records. Tensor ids and node ids come from counters, so each id is
 * also the record's position in tensors or nodes. Each builder checks the shape and the ids before
 * changing anything. add_op adds a new output tensor whose producer is the node, and names the
 * node's weight file after its id.
 */
#include "graph/graph_model.h"

#include <stdexcept>

namespace libvorn::graph {

namespace {
void check_shape(const TensorShape& shape) { vorn::frame::validate_shape(shape.dims()); }
}  // namespace

uint32_t AneGraph::add_input(const std::string& name, const TensorShape& shape) {
  check_shape(shape);
  const uint32_t id = next_tensor_id++;
  tensors.push_back({id, name, shape, -1});
  inputs.push_back(id);
  return id;
}

uint32_t AneGraph::add_op(int32_t op, std::vector<uint32_t> operand_ids, const TensorShape& shape,
                          const void* weights, size_t weight_bytes) {
  check_shape(shape);
  for (uint32_t id : operand_ids) {
    // Operands may only name tensors that already exist, so a node's inputs are always created
    // before it and the graph cannot contain a cycle.
    if (id >= tensors.size()) {
      throw std::invalid_argument("add_op: input tensor id " + std::to_string(id) + " is out of range (have " +
                                  std::to_string(tensors.size()) + " tensors)");
    }
  }
  GraphNode node;
  node.id = next_node_id;
  node.op = op;
  node.inputs = std::move(operand_ids);
  // Weights with a null pointer or a zero size are ignored, and the node then gets no weight file.
  if (weights && weight_bytes > 0) {
    const auto* bytes = static_cast<const uint8_t*>(weights);
    node.weights.assign(bytes, bytes + weight_bytes);
    node.weight_file = "w" + std::to_string(node.id) + ".bin";
  }
  const uint32_t output = next_tensor_id;
  node.output = output;
  // Both appends may throw (out of memory): grow the lists first, so that a
  // failure leaves the graph as it was.
  tensors.reserve(tensors.size() + 1);
  nodes.reserve(nodes.size() + 1);
  tensors.push_back({output, "t" + std::to_string(output), shape, int32_t(node.id)});
  nodes.push_back(std::move(node));
  ++next_node_id;
  ++next_tensor_id;
  return output;
}

void AneGraph::mark_output(uint32_t id, const std::string& name) {
  if (id >= tensors.size()) {
    throw std::invalid_argument("mark_output: tensor id " + std::to_string(id) + " is out of range");
  }
  // Reserving first means the push_back below cannot throw after the tensor's name has already
  // been changed.
  outputs.reserve(outputs.size() + 1);
  if (!name.empty()) tensors[id].name = name;
  outputs.push_back(id);
}

const GraphTensor& AneGraph::tensor(uint32_t id) const {
  if (id >= tensors.size()) throw std::out_of_range("AneGraph::tensor: id " + std::to_string(id) + " out of range");
  return tensors[id];
}

const GraphNode& AneGraph::node(uint32_t id) const {
  if (id >= nodes.size()) throw std::out_of_range("AneGraph::node: id " + std::to_string(id) + " out of range");
  return nodes[id];
}

}  // namespace libvorn::graph
