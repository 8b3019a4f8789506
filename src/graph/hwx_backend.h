// Single activations served from precompiled program files: the first
// activation compiled at a shape leaves its file, each activation's words are
// harvested once, and later activations at that shape patch the file and load
// it directly instead of compiling.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "graph/compiler_backend.h"
#include "graph/hwx_file.h"

namespace libvorn::graph {

class HwxBackend : public CompilerBackend {
 public:
  // One node whose op is RELU, TANH, SIGMOID, HARDSWISH, LEAKY_RELU or ELU.
  std::string name() const override { return "HWX"; }
  bool supports(const AneGraph& graph, const GraphGroup& group) override;
  // The patched file when both caches have what it needs and it loads;
  // otherwise MilBackend's program, whose file is then harvested.
  vorn::runtime::AneProgram* compile(const AneGraph& graph, const GraphGroup& group,
                                     const std::string& name) override;

  // Filled as activations compile; entries are never replaced.
  std::map<std::pair<int32_t, int32_t>, std::vector<uint8_t>> program_files;  // (channels, seq) -> file
  std::map<int32_t, HwxParams> op_params;                                    // op code -> its words
};

}  // namespace libvorn::graph
