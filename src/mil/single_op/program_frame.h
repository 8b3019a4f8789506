// The shared frame of the single-op programs: type strings and the assembly
// of header, function head, statement lines and return line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mil/mil_text.h"

namespace vorn::mil::single_op_text {

// One body line: eight blanks, `type` and `text`; with an empty type, `text`
// is the whole line.
struct Statement {
  std::string type;
  std::string text;
};

// "tensor<fp16, [1, {C}, 1, {S}]>"
std::string spaced_type(int64_t c, int64_t s);
// "tensor<fp16, [1,{C},1,{S}]>"
std::string compact_type(int64_t c, int64_t s);
// "tensor<fp16, [1,1,1,{S}]>"
std::string reduced_type(int64_t s);
// "tensor<fp16, [1,{C},1,1]>"
std::string channel_vector_type(int64_t c);
// "tensor<bool, [1, {C}, 1, {S}]>"
std::string bool_type(int64_t c, int64_t s);

// A program whose main takes `inputs` parameters (x, or x and y) of the
// activation type of [1, C, 1, S], runs `body` and returns `out`.
MilProgram assemble(int64_t c, int64_t s, int inputs, const std::vector<Statement>& body,
                    const char* out, std::array<int32_t, 4> output_shape,
                    std::string weight_file = {});

// The checked shape [1, C, 1, S] as recorded in a MilProgram.
std::array<int32_t, 4> activation_shape(int64_t c, int64_t s);

}  // namespace vorn::mil::single_op_text
