// The mutable graph a caller builds before compiling it: tensors, operation
// nodes, graph inputs and graph outputs. Builders check and record; nothing
// here touches a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/shapes.h"

namespace libvorn::graph {

// [N, C, H, S]; in a valid graph N = H = 1.
struct TensorShape {
  int32_t n = 1, c = 1, h = 1, s = 1;

  vorn::frame::Dims dims() const { return {n, c, h, s}; }
  uint64_t numel() const { return uint64_t(int64_t(n) * c * h * s); }
  uint64_t fp16_bytes() const { return vorn::frame::fp16_byte_count(dims()).value(); }
  bool operator==(const TensorShape& o) const { return n == o.n && c == o.c && h == o.h && s == o.s; }
  bool operator!=(const TensorShape& o) const { return !(*this == o); }
};

struct GraphTensor {
  uint32_t id = 0;     // its position in AneGraph::tensors
  std::string name;    // a graph input's given name, "t{id}" for a node output; messages only
  TensorShape shape;
  int32_t producer = -1;  // the writing node, -1 for a graph input
};

struct GraphNode {
  uint32_t id = 0;               // its position in AneGraph::nodes
  int32_t op = 0;                // an OpCode, checked by validate()
  std::vector<uint32_t> inputs;  // operand order; may be empty, may repeat an id
  uint32_t output = 0;
  std::vector<uint8_t> weights;  // the caller's bytes; their layout depends on op
  std::string weight_file;       // "w{id}.bin" when weights is non-empty
};

class AneGraph {
 public:
  // Each throws std::invalid_argument (or the shape check's error) and then
  // leaves the graph unchanged.
  uint32_t add_input(const std::string& name, const TensorShape& shape);
  // Returns the id of the node's output tensor. The op code is not checked here.
  uint32_t add_op(int32_t op, std::vector<uint32_t> inputs, const TensorShape& shape,
                  const void* weights, size_t weight_bytes);
  // An empty name keeps the tensor's name; marking one id twice lists it twice.
  void mark_output(uint32_t id, const std::string& name);

  // Throw std::out_of_range for an id past the end.
  const GraphTensor& tensor(uint32_t id) const;
  const GraphNode& node(uint32_t id) const;

  // Every failure of the structural and per-operation rules, in a fixed order;
  // empty for a graph that may be compiled.
  std::vector<std::string> validate() const;

  std::vector<GraphTensor> tensors;
  std::vector<GraphNode> nodes;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  uint32_t next_tensor_id = 0;
  uint32_t next_node_id = 0;
};

}  // namespace libvorn::graph
