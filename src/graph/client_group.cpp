#include "graph/client_group.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/ane_loader.h"

namespace libvorn::graph {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

const TensorShape& shape_of(const GraphExecutable& executable, uint32_t id) {
  auto it = executable.tensor_shapes.find(id);
  if (it == executable.tensor_shapes.end()) fail("execute_graph: tensor " + std::to_string(id) + " has no shape");
  return it->second;
}

// Copies `count` values of each of `rows` rows from column `from_column` of a
// [rows][from_width] block to column `to_column` of a [rows][to_width] block.
void copy_columns(const uint16_t* from, int64_t from_width, int64_t from_column, uint16_t* to, int64_t to_width,
                  int64_t to_column, int64_t rows, int64_t count) {
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(to + r * to_width + to_column, from + r * from_width + from_column, size_t(count) * 2);
  }
}

}  // namespace

void run_client_group(const GraphExecutable& executable, const vorn::runtime::SurfaceBuffer& input,
                      const CompiledGroup& group) {
  vorn::runtime::AneProgram& program = *group.program;
  const TensorShape& in = shape_of(executable, group.inputs.front());
  const TensorShape& out = shape_of(executable, group.output);
  auto result = executable.buffers.find(group.output);
  if (result == executable.buffers.end()) fail("execute_graph: no surface for tensor " + std::to_string(group.output));
  const int64_t s_in = program.in_seq, s_out = program.out_seq;
  if (program.in_channels != in.c || program.out_channels != out.c || s_in < 1 || s_out < 1) {
    fail("execute_graph: client program '" + program.name + "' does not fit tensors " +
         std::to_string(group.inputs.front()) + " and " + std::to_string(group.output));
  }

  std::vector<uint16_t> host_in(size_t(in.c) * size_t(in.s), 0);
  input.read(host_in.data(), host_in.size() * 2);
  std::vector<uint16_t> packed(size_t(in.c) * size_t(s_in)), block(size_t(out.c) * size_t(s_out));
  std::vector<uint16_t> host_out(size_t(out.c) * size_t(out.s), 0);
  // The program computes s_in positions per evaluation (one for a projection
  // bundle): it runs once per block so that every position of the output is
  // computed, not only the first block.
  const int64_t blocks = std::max<int64_t>(1, std::min(in.s / s_in, out.s / s_out));
  for (int64_t b = 0; b < blocks; ++b) {
    std::fill(packed.begin(), packed.end(), 0);
    copy_columns(host_in.data(), in.s, b * s_in, packed.data(), s_in, 0, in.c, std::min<int64_t>(s_in, in.s));
    std::fill(block.begin(), block.end(), 0);
    if (!vorn::runtime::ane_execute_client(&program, packed.data(), block.data())) {
      fail(vorn::runtime::ane_last_error());
    }
    copy_columns(block.data(), s_out, 0, host_out.data(), out.s, b * s_out, out.c, std::min<int64_t>(s_out, out.s));
  }
  result->second->write(host_out.data(), host_out.size() * 2);
}

}  // namespace libvorn::graph
