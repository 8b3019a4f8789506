// A single projection with sequence length 16 served without MIL: its
// weights written as an Espresso inner-product bundle and loaded through the
// client connection.
#pragma once

#include "graph/compiler_backend.h"

namespace libvorn::graph {

class EspressoBackend : public CompilerBackend {
 public:
  // The client connection is available and the group is one MATMUL whose
  // output has S = 16.
  std::string name() const override { return "Espresso"; }
  bool supports(const AneGraph& graph, const GraphGroup& group) override;
  // Null when the bundle cannot be written or loaded (no fallback).
  vorn::runtime::AneProgram* compile(const AneGraph& graph, const GraphGroup& group,
                                     const std::string& name) override;
};

// The node's fp16 IC x OC matrix (element i x OC + o) as OC x IC float32
// values (index o x IC + i), converted exactly. Empty weights give an empty list.
std::vector<float> espresso_weights(const std::vector<uint8_t>& fp16_matrix, int32_t ic, int32_t oc);

}  // namespace libvorn::graph
