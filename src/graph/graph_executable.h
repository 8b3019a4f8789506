// A compiled graph: one loaded program per group, the tensor tables and the
// surfaces that hold each group's result, and the driver that builds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph_model.h"
#include "graph/partition.h"
#include "runtime/ane_program.h"
#include "runtime/surface_pool.h"

namespace libvorn::graph {

struct ProgramRelease {
  void operator()(vorn::runtime::AneProgram* program) const { vorn::runtime::ane_release(program); }
};
using ProgramPtr = std::unique_ptr<vorn::runtime::AneProgram, ProgramRelease>;

// What the partition picture shows of one node.
struct NodeSketch {
  int32_t op = 0;
  std::vector<uint32_t> inputs;
  uint32_t output = 0;
};

struct CompiledGroup {
  std::vector<uint32_t> nodes;
  ProgramPtr program;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> parameters;  // the group's parameter order, from the partition
  uint32_t output = 0;
  std::string backend;              // the name of the backend that compiled it
  std::vector<NodeSketch> sketch;   // its nodes in execution order
};

// Independent of the graph it came from. Destroying it releases the programs
// and destroys the result surfaces outright (they do not go back to the pool).
struct GraphExecutable {
  std::vector<CompiledGroup> groups;                        // execution order
  std::unordered_map<uint32_t, uint64_t> tensor_bytes;      // every tensor: numel x 2
  std::unordered_map<uint32_t, TensorShape> tensor_shapes;  // every tensor
  std::unordered_map<uint32_t, std::string> tensor_names;   // every tensor, as messages name it
  uint64_t alloc_size = 0;                                  // of every surface of this graph
  std::unordered_map<uint32_t, vorn::runtime::SurfaceBufferPtr> buffers;  // one per group output
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
};

// The size requested for every surface of the graph: at least the largest
// tensor and 49152 bytes, a multiple of 64, and such that each graph input's
// and output's channel rows are 64-byte aligned and hold S fp16 values.
uint64_t alloc_size(const AneGraph& graph);

// Validates, partitions, routes and compiles each group; null on any failure,
// with what failed in `reason` when given (nothing is reported here).
std::unique_ptr<GraphExecutable> compile_graph(const AneGraph& graph, std::string* reason = nullptr);

// Stages the inputs, runs every group in order and copies the outputs out.
// Arrays match the graph's inputs and outputs by position. False on any
// failure; the runtime error text then says why when anything recorded it.
bool execute_graph(GraphExecutable& executable, const std::vector<const void*>& inputs,
                   const std::vector<size_t>& input_sizes, const std::vector<void*>& outputs,
                   const std::vector<size_t>& output_sizes);

}  // namespace libvorn::graph
