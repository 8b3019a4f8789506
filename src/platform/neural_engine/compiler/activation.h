// Single pointwise activations. A program that is exactly one activation of
// its one fp16 input (a MIL relu, tanh, sigmoid, leaky_relu or elu, or the
// hardswish and ELU patterns that the graph fragments write or wrote) is described by
// a kind and two parameter words, so that its program file can be re-targeted
// to another activation by rewriting those words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/neural_engine/ir.h"
#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

enum class ActivationKind : uint32_t {
  relu,
  tanh,
  sigmoid,
  leaky_relu,  // p1: alpha (fp32 bits)
  elu,         // p1: alpha (fp32 bits)
  hardswish,   // relu(x + c3) - relu(x + c3 - c6), times inv6, times x; p1: c3 | c6 << 16, p2: inv6 (fp16 bits)
  elu_select,  // select(x > zero, x, exp(x) - one); p1: zero | one << 16 (fp16 bits)
  // max(x, cm3) * (min(max(x + c3, zero), c6) / c6); p1: c3 | c6 << 16, p2: zero | cm3 << 16 (fp16 bits)
  hardswish_clamp,
  count
};

struct Activation {
  ActivationKind kind = ActivationKind::relu;
  uint32_t p1 = 0, p2 = 0;
  std::vector<int64_t> shape;
  std::string input_name, output_name;
};

std::optional<Activation> match_activation(const Program& program);

// The plan that computes an activation: one chain over the input, with the
// same operations (and so the same fp16 roundings) as the matched program.
// Throws std::invalid_argument for an unknown kind or a bad shape.
Plan activation_plan(const Activation& activation);

}  // namespace vorn::neural_engine
