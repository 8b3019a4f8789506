/*
 * Compiles single-node groups whose op lies between RELU and ELU in op-code order by patching a
 * cached hardware program, and falls back to the MIL backend otherwise. Program files are cached
 * per output (C, S) and parameters per op, and both caches are filled only from MIL compilations.
 * The first group of a given shape therefore goes through MIL.
 */
#include "graph/hwx_backend.h"

#include "frame/opcodes.h"
#include "graph/mil_backend.h"
#include "runtime/ane_program.h"

namespace libvorn::graph {

using vorn::frame::OpCode;

bool HwxBackend::supports(const AneGraph& graph, const GraphGroup& group) {
  if (group.nodes.size() != 1) return false;
  const int32_t op = graph.node(group.nodes.front()).op;
  return op >= int32_t(OpCode::RELU) && op <= int32_t(OpCode::ELU);
}

vorn::runtime::AneProgram* HwxBackend::compile(const AneGraph& graph, const GraphGroup& group,
                                               const std::string& name) {
  const GraphNode& node = graph.node(group.nodes.front());
  const TensorShape& out = graph.tensor(node.output).shape;
  const std::pair<int32_t, int32_t> shape{out.c, out.s};

  auto file = program_files.find(shape);
  auto params = op_params.find(node.op);
  if (file != program_files.end() && params != op_params.end()) {
    // An empty patch result or a failed load falls through to the MIL path below.
    const std::vector<uint8_t> patched = patch_hwx(file->second, params->second, read_hwx_params(file->second));
    if (!patched.empty()) {
      vorn::runtime::AneProgram* program = vorn::runtime::ane_load_hwx(
          patched, out.c, out.s, value_name(group.inputs.front()), value_name(node.output), name);
      if (program) return program;
    }
  }

  vorn::runtime::AneProgram* program = MilBackend().compile(graph, group, name);
  if (program && !program->model_dir.empty()) {
    std::vector<uint8_t> harvested = find_hwx(program->model_dir);
    if (!harvested.empty()) {
      // emplace keeps any existing entry, so the first program harvested for a shape or op stays
      // cached.
      op_params.emplace(node.op, read_hwx_params(harvested));
      program_files.emplace(shape, std::move(harvested));
    }
  }
  return program;
}

}  // namespace libvorn::graph
