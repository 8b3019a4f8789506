// The compile driver: validation, partition, the shared surface size, and
// each group compiled by the calling thread's routing backend.
#include <algorithm>
#include <stdexcept>

#include "frame/errors.h"
#include "graph/espresso_backend.h"
#include "graph/graph_executable.h"
#include "graph/hwx_backend.h"
#include "graph/mil_backend.h"
#include "runtime/ane_loader.h"

namespace libvorn::graph {

namespace {

// Each compiling thread's backends, made on its first compilation. The
// routing list is ordered: specialised backends go before MilBackend, which
// takes every group.
struct BackendSet {
  HwxBackend hwx;
  EspressoBackend espresso;
  MilBackend mil;
  RoutingBackend routing;
  BackendSet() { routing.backends = {&hwx, &espresso, &mil}; }
};

BackendSet& thread_backends() {
  // thread_local gives each compiling thread its own BackendSet, built on that thread's first
  // call. No backend object is shared between threads, and the routing pointers stay valid for the
  // thread's life.
  thread_local BackendSet backends;
  return backends;
}

constexpr uint64_t kRowAlignment = 64;
constexpr uint64_t kMaxSizeSteps = 40960;

// Divides the size evenly over the tensor's channels and accepts it when each channel's row is a
// multiple of 64 bytes and holds at least S fp16 values. For example, 4096 bytes over 4 channels
// gives 1024-byte rows, enough for S up to 512.
bool rows_fit(uint64_t size, const TensorShape& shape) {
  const uint64_t row = size / uint64_t(std::max(shape.c, 1));
  return row % kRowAlignment == 0 && row >= 2 * uint64_t(std::max(shape.s, 0));
}

std::string joined_failures(const std::vector<std::string>& failures) {
  std::string text = "Graph validation failed:";
  for (const auto& failure : failures) text += "\n  " + failure;
  return text;
}

}  // namespace

// Starts from the largest tensor's fp16 size, raised to the runtime's minimum surface size and
// rounded up to 64 bytes. It then grows in 64-byte steps until every graph input and output passes
// rows_fit. After kMaxSizeSteps steps the last size is returned whether or not it fits, and a
// graph whose tensors are all empty gives 0.
uint64_t alloc_size(const AneGraph& graph) {
  uint64_t largest = 0;
  for (const GraphTensor& t : graph.tensors) largest = std::max(largest, t.shape.fp16_bytes());
  if (largest == 0) return 0;
  uint64_t size = std::max<uint64_t>(largest, vorn::runtime::kMinSurfaceBytes);
  size = (size + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  auto acceptable = [&](uint64_t a) {
    for (uint32_t id : graph.inputs) {
      if (!rows_fit(a, graph.tensor(id).shape)) return false;
    }
    for (uint32_t id : graph.outputs) {
      if (!rows_fit(a, graph.tensor(id).shape)) return false;
    }
    return true;
  };
  for (uint64_t step = 0; step < kMaxSizeSteps && !acceptable(size); ++step) size += kRowAlignment;
  return size;
}

std::unique_ptr<GraphExecutable> compile_graph(const AneGraph& graph, std::string* reason) {
  std::string why;
  try {
    RoutingBackend& routing = thread_backends().routing;
    const std::vector<std::string> failures = graph.validate();
    if (!failures.empty()) throw std::runtime_error(joined_failures(failures));
    const std::vector<GraphGroup> groups = partition(graph);
    auto executable = std::make_unique<GraphExecutable>();
    // Every tensor's size, shape and name are recorded, not just those the groups use, since
    // execution looks graph inputs and outputs up by id.
    for (const GraphTensor& t : graph.tensors) {
      executable->tensor_bytes[t.id] = t.shape.fp16_bytes();
      executable->tensor_shapes[t.id] = t.shape;
      executable->tensor_names[t.id] = t.name;
    }
    executable->inputs = graph.inputs;
    executable->outputs = graph.outputs;

    // The availability check comes before any surface is sized or program compiled, so an
    // unavailable engine fails with nothing made.
    if (vorn::runtime::ane_init() == vorn::runtime::kAneUnavailable)
      throw std::runtime_error("the Neural Engine is unavailable");
    executable->alloc_size = alloc_size(graph);

    auto& pool = vorn::runtime::SurfacePool::instance();
    for (const GraphGroup& group : groups) {
      const std::string name = "group_" + std::to_string(executable->groups.size());
      // A group that no backend takes is reported the same way as a failed compile, by the throw
      // below.
      CompilerBackend* backend = routing.route(graph, group);
      ProgramPtr program(backend ? backend->compile(graph, group, name) : nullptr);
      if (!program)  // what was made so far goes with the executable
        throw std::runtime_error(name + ": " + vorn::runtime::ane_last_error());
      std::vector<NodeSketch> sketch;
      for (uint32_t id : group.nodes) {
        const GraphNode& node = graph.node(id);
        sketch.push_back({node.op, node.inputs, node.output});
      }
      executable->groups.push_back(
          {group.nodes, std::move(program), group.inputs, group.parameters, group.output, backend->name(),
           std::move(sketch)});
      const TensorShape& out = graph.tensor(group.output).shape;
      // Each group's output gets a pool surface shaped by its channels and S at the shared
      // alloc_size; graph inputs get theirs only when the graph is executed.
      executable->buffers[group.output] = pool.acquire_shaped(out.c, out.s, executable->alloc_size);
    }
    return executable;
  } catch (const std::exception& e) {
    // Validation failures, lowering errors and failed group compiles end
    // compilation the same way, with their reason.
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  vorn::frame::log(4, "compile_graph: %s", why.c_str());
  if (reason) *reason = why;
  return nullptr;
}

}  // namespace libvorn::graph
