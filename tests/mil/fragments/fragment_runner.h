// Runs one fragment as a one-node program on the software Neural Engine: the
// program frame, one fp16 parameter per input sorted by name (as the fused
// program assembly orders them), the fragment's statements and its output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mil/fragments/mil_fragment.h"

namespace vorn::mil::testing {

struct FragmentInput {
  std::string name;
  int32_t c = 0;
  int32_t s = 0;
  std::vector<float> values;  // C*S values in [1, C, 1, S] order, fp16-representable
};

struct FragmentWeight {
  std::string file;
  std::vector<float> values;  // written as fp16 behind the weight-file header
};

// The program text: header, function head, fragment text, return lines.
std::string one_node_program(const std::vector<FragmentInput>& inputs, const MilFragment& fragment);

// The fragment's output values, or an empty vector after a gtest failure that
// names the failing step (compile, load, evaluate) and the engine's message.
std::vector<float> run_fragment(const MilFragment& fragment,
                                const std::vector<FragmentInput>& inputs,
                                const std::vector<FragmentWeight>& weights = {});

float round_to_fp16(float value);
// Rounds every value to fp16.
std::vector<float> fp16_values(std::vector<float> values);

}  // namespace vorn::mil::testing
