/*
 * Joins per-node MIL fragments into one program whose function takes every fused input as a
 * parameter. Inputs become parameters in the given order, each typed by its shape. Fragment texts
 * are appended in order, and the last fragment's output becomes both the returned value and the
 * program's output shape. Weight file names are collected once each, in first-seen order, and the
 * first of them is kept as the program's single weight file.
 */
#include <algorithm>
#include <stdexcept>

#include "graph/mil_backend.h"

namespace libvorn::graph {

vorn::mil::MilProgram build_fused(const std::vector<FusedInput>& inputs,
                                  const std::vector<vorn::mil::MilFragment>& fragments) {
  if (inputs.empty()) throw std::invalid_argument("build_fused: inputs must not be empty");
  if (fragments.empty()) throw std::invalid_argument("build_fused: fragments must not be empty");
  std::vector<std::pair<std::string, std::string>> parameters;
  for (const FusedInput& input : inputs) {
    parameters.emplace_back(vorn::mil::activation_type(input.shape.n, input.shape.c, input.shape.h, input.shape.s),
                            input.name);
  }
  vorn::mil::MilProgram program;
  program.text = std::string(vorn::mil::kProgramHeader) + vorn::mil::function_head(parameters);
  for (const auto& fragment : fragments) {
    program.text += fragment.text;
    if (!fragment.weight_file.empty() &&
        std::find(program.weight_files.begin(), program.weight_files.end(), fragment.weight_file) ==
            program.weight_files.end()) {
      program.weight_files.push_back(fragment.weight_file);
    }
  }
  program.text += vorn::mil::return_lines(fragments.back().output);
  if (!program.weight_files.empty()) program.weight_file = program.weight_files.front();
  const TensorShape& first = inputs.front().shape;
  program.input_shape = {first.n, first.c, first.h, first.s};
  program.output_shape = fragments.back().output_shape;
  return program;
}

}  // namespace libvorn::graph
