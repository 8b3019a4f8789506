// The general backend: every node of a group lowered to a MIL fragment, the
// fragments joined into one program, compiled and loaded by the runtime.
#pragma once

#include <string>
#include <vector>

#include "graph/compiler_backend.h"
#include "mil/fragments/mil_fragment.h"
#include "mil/mil_text.h"

namespace libvorn::graph {

// One parameter of a fused program.
struct FusedInput {
  std::string name;
  TensorShape shape;
};

// A group's fused program and the weight files it is compiled with.
struct GroupProgram {
  vorn::mil::MilProgram program;
  std::vector<vorn::mil::WeightFile> weights;
};

class MilBackend : public CompilerBackend {
 public:
  bool supports(const AneGraph&, const GraphGroup&) override { return true; }
  vorn::runtime::AneProgram* compile(const AneGraph& graph, const GraphGroup& group,
                                     const std::string& name) override;
  std::string name() const override { return "MIL"; }

  // What compile hands to the runtime. Throws when a node cannot be lowered.
  static GroupProgram lower_group(const AneGraph& graph, const GraphGroup& group);

  // The node's fragment; x names its first input value, out its output value.
  // Throws std::runtime_error for CONV2D, CAST and unknown codes, and passes
  // on a generator's std::invalid_argument.
  static vorn::mil::MilFragment node_to_fragment(const AneGraph& graph, const GraphNode& node,
                                                 const std::string& x, const std::string& out);
  // The weight files a node's program reads (and, for PIXEL_SHUFFLE and
  // PWL_ACTIVATION, the file of its raw bytes that the text does not read).
  static std::vector<vorn::mil::WeightFile> node_weight_files(const AneGraph& graph, const GraphNode& node);
};

// One program from the fragments in order, its parameters declared in the
// order given (a group's parameter order). Throws std::invalid_argument for an
// empty list.
vorn::mil::MilProgram build_fused(const std::vector<FusedInput>& inputs,
                                  const std::vector<vorn::mil::MilFragment>& fragments);

}  // namespace libvorn::graph
