// Running a compiled graph: inputs staged in pool surfaces, each group's
// program run in order on its inputs' surfaces, outputs copied back.
#include <stdexcept>
#include <string>

#include "graph/client_group.h"
#include "frame/settings.h"
#include "graph/graph_executable.h"
#include "runtime/ane_loader.h"

namespace libvorn::graph {

namespace {

using vorn::runtime::SurfaceBuffer;
using vorn::runtime::SurfaceBufferPtr;
using vorn::runtime::SurfacePool;

// The graph inputs' surfaces for one execution, handed back to the pool on
// every path out of it.
class StagedInputs {
 public:
  StagedInputs() = default;
  StagedInputs(const StagedInputs&) = delete;
  StagedInputs& operator=(const StagedInputs&) = delete;
  ~StagedInputs() {
    for (auto& [id, buffer] : buffers_) SurfacePool::instance().release(buffer);
  }

  SurfaceBuffer& add(uint32_t id, SurfaceBufferPtr buffer) {
    buffers_.emplace_back(id, std::move(buffer));
    return *buffers_.back().second;
  }
  const SurfaceBuffer* find(uint32_t id) const {
    for (const auto& [staged_id, buffer] : buffers_) {
      if (staged_id == id) return buffer.get();
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<uint32_t, SurfaceBufferPtr>> buffers_;
};

// The surface that holds a tensor's value during this execution: a staged
// graph input, or a group's result.
const SurfaceBuffer* holder_of(const GraphExecutable& executable, const StagedInputs& staged, uint32_t id) {
  if (const SurfaceBuffer* buffer = staged.find(id)) return buffer;
  auto it = executable.buffers.find(id);
  return it == executable.buffers.end() ? nullptr : it->second.get();
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

void run_group(const GraphExecutable& executable, const StagedInputs& staged, const CompiledGroup& group) {
  if (group.program->client_model) {
    const SurfaceBuffer* input = holder_of(executable, staged, group.inputs.front());
    if (!input) fail("execute_graph: no surface holds tensor " + std::to_string(group.inputs.front()));
    run_client_group(executable, *input, group);
    return;
  }
  // The surfaces in the order the program declares its parameters.
  std::vector<vorn::iosurface::SurfaceRef> inputs;
  for (uint32_t id : group.parameters) {
    const SurfaceBuffer* buffer = holder_of(executable, staged, id);
    if (!buffer) fail("execute_graph: no surface holds tensor " + std::to_string(id));
    inputs.push_back(buffer->surface);
  }
  auto out = executable.buffers.find(group.output);
  if (out == executable.buffers.end()) fail("execute_graph: no surface for tensor " + std::to_string(group.output));
  if (!vorn::runtime::ane_execute_multi(group.program.get(), inputs, {out->second->surface}, nullptr)) {
    throw std::runtime_error(vorn::runtime::ane_last_error());  // already says what failed
  }
}

}  // namespace

bool execute_graph(GraphExecutable& executable, const std::vector<const void*>& inputs,
                   const std::vector<size_t>& input_sizes, const std::vector<void*>& outputs,
                   const std::vector<size_t>& output_sizes) {
  if (inputs.size() != executable.inputs.size() || input_sizes.size() != inputs.size() ||
      outputs.size() != executable.outputs.size() || output_sizes.size() != outputs.size()) {
    return false;
  }
  StagedInputs staged;
  try {
    auto& pool = SurfacePool::instance();
    for (size_t i = 0; i < inputs.size(); ++i) {
      const uint32_t id = executable.inputs[i];
      auto shape = executable.tensor_shapes.find(id);
      if (shape == executable.tensor_shapes.end() || !executable.tensor_bytes.count(id)) {
        fail("execute_graph: graph input tensor " + std::to_string(id) + " has no shape");
      }
      SurfaceBuffer& buffer = staged.add(id, pool.acquire_shaped(shape->second.c, shape->second.s, executable.alloc_size));
      buffer.write(inputs[i], input_sizes[i]);
    }
    // The caller's interrupt check runs between groups; a group runs whole.
    const size_t groups = executable.groups.size();
    for (size_t g = 0; g < groups; ++g) {
      if (g > 0 && vorn::frame::interrupt_requested())
        fail("interrupted before group " + std::to_string(g) + " of " + std::to_string(groups));
      run_group(executable, staged, executable.groups[g]);
    }
    // A graph output that is a graph input has no group result: it is copied
    // from its staged surface.
    for (size_t i = 0; i < outputs.size(); ++i) {
      const uint32_t id = executable.outputs[i];
      const SurfaceBuffer* buffer = holder_of(executable, staged, id);
      if (!buffer) fail("execute_graph: no surface holds output tensor " + std::to_string(id));
      buffer->read(outputs[i], output_sizes[i]);
    }
    return true;
  } catch (const std::exception& e) {
    vorn::runtime::ane_set_error("%s", e.what());
  } catch (...) {
    vorn::runtime::ane_set_error("execute_graph: unknown error");
  }
  return false;
}

}  // namespace libvorn::graph
