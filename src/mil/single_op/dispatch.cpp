// libvorn_compile's choice of program per op: a table indexed by the op's
// compile action from the op-code list.
#include "frame/opcodes.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

namespace {

using frame::CompileAction;

MilProgram matmul(int64_t c, int64_t s) { return conv1x1_program(c, c, s, "weight.bin"); }
MilProgram rmsnorm(int64_t c, int64_t s) { return rmsnorm_program(c, s, "scale.bin"); }
MilProgram layer_norm(int64_t c, int64_t s) {
  return layer_norm_program(c, s, "gamma.bin", "beta.bin", kLayerNormEpsilon);
}

// In the order of CompileAction.
constexpr SingleOp kByAction[] = {
    {nullptr, 0},               // kRefuse
    {matmul, 1},                // kConv1x1
    {layer_norm, 1},            // kLayerNorm
    {gelu_program, 1},          // kGelu
    {softmax_program, 1},       // kSoftmax
    {add_program, 2},           // kAdd
    {mul_program, 2},           // kMul
    {transpose_program, 1},     // kTranspose
    {silu_program, 1},          // kSilu
    {rmsnorm, 1},               // kRmsNorm
    {avg_pool_program, 1},      // kAvgPool
    {max_pool_program, 1},      // kMaxPool
    {logical_and_program, 2},   // kLogicalAnd
    {logical_or_program, 2},    // kLogicalOr
    {logical_xor_program, 2},   // kLogicalXor
};
static_assert(sizeof kByAction / sizeof kByAction[0] == static_cast<size_t>(CompileAction::kCount),
              "every compile action needs a program");

}  // namespace

SingleOp single_op(int op) { return kByAction[static_cast<size_t>(frame::compile_action(op))]; }

}  // namespace vorn::mil
