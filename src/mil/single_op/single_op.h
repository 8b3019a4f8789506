// The complete MIL programs that libvorn_compile generates for one op and one
// activation shape [1, C, 1, S]. Each generator checks its shapes with the
// frame's shape check (std::invalid_argument) before writing anything.
#pragma once

#include <cstdint>
#include <string>

#include "mil/mil_text.h"

namespace vorn::mil {

// y = W x over the channels; W is [Cout, Cin, 1, 1] in `weight_file`.
MilProgram conv1x1_program(int64_t cin, int64_t cout, int64_t s, const std::string& weight_file);
// x * (mean over channels of x^2 + 2^-10)^-0.5 * scale; C scale values in `scale_file`.
MilProgram rmsnorm_program(int64_t c, int64_t s, const std::string& scale_file);
// (x - mean) * (var + epsilon)^-0.5 * gamma + beta over the channels.
MilProgram layer_norm_program(int64_t c, int64_t s, const std::string& gamma_file,
                              const std::string& beta_file, float epsilon);
MilProgram gelu_program(int64_t c, int64_t s);  // tanh approximation
MilProgram silu_program(int64_t c, int64_t s);
MilProgram softmax_program(int64_t c, int64_t s);  // over the channel axis
MilProgram add_program(int64_t c, int64_t s);
MilProgram mul_program(int64_t c, int64_t s);
MilProgram avg_pool_program(int64_t c, int64_t s);  // written as an identity
MilProgram max_pool_program(int64_t c, int64_t s);  // written as an identity
MilProgram logical_and_program(int64_t c, int64_t s);
MilProgram logical_or_program(int64_t c, int64_t s);
MilProgram logical_xor_program(int64_t c, int64_t s);
// [1, C, 1, S] -> [1, S, 1, C]
MilProgram transpose_program(int64_t c, int64_t s);

// The program libvorn_compile builds for an op, with its fixed weight file
// names ("weight.bin", "scale.bin", "gamma.bin" and "beta.bin") and the layer
// norm epsilon kLayerNormEpsilon.
using SingleOpGenerator = MilProgram (*)(int64_t c, int64_t s);
struct SingleOp {
  SingleOpGenerator generate;  // null when libvorn_compile refuses the op
  int inputs;                  // parameters of main: x, or x and y
};
// The entry of `op`; {nullptr, 0} for refused ops and values outside the table.
SingleOp single_op(int op);

}  // namespace vorn::mil
