/*
 * Checks the operation code table: op_name maps each value to its name and returns null outside
 * the table, and compile_refusal and compile_action agree on which codes libvorn_compile refuses.
 * compile_refusal gives specific guidance for some codes, a generic "op N not supported" for
 * others, and an empty string for an accepted code.
 */
#include "frame/opcodes.h"

#include <gtest/gtest.h>

#include "libvorn.h"

namespace vorn::frame {
namespace {

// Both "LAYER_NORM" (2) and "LAYERNORM" (11) exist as separate values; the actions test below maps
// both to kLayerNorm.
TEST(FrameOpCodes, NamesMatchValues) {
  const std::pair<int, const char*> names[] = {
      {0, "MATMUL"},        {2, "LAYER_NORM"},      {11, "LAYERNORM"},  {17, "REDUCE_PROD"},
      {21, "SCATTER_ALONG_AXIS"}, {31, "SLICE_BY_INDEX"}, {36, "REAL_DIV"}, {48, "PWL_ACTIVATION"},
  };
  for (const auto& [value, name] : names) {
    ASSERT_NE(op_name(value), nullptr) << value;
    EXPECT_STREQ(op_name(value), name);
  }
  EXPECT_EQ(static_cast<int>(OpCode::PIXEL_SHUFFLE), 47);
  // -1 and 49 both fall outside the table, so op_name gives null, and op_code_info(49) is null as
  // well.
  EXPECT_EQ(op_name(-1), nullptr);
  EXPECT_EQ(op_name(49), nullptr);
  EXPECT_EQ(op_code_info(49), nullptr);
}

// 35 and 48 have names but no specific message, so they get the same generic text as the
// out-of-range 49 and -7; op 3 is accepted and has an empty message.
TEST(FrameOpCodes, CompileRefusals) {
  const std::pair<int, const char*> refusals[] = {
      {1, "CONV2D not supported via libvorn_compile — use libvorn_matmul_f16 for projections"},
      {8, "CAST not supported via libvorn_compile"},
      {17, "REDUCE_PROD not supported via libvorn_compile — use graph API with output shape [1,1,1,S]"},
      {19, "GATHER not supported via libvorn_compile — use graph API (static or dynamic mask)"},
      {28, "ACOS not supported via libvorn_compile — use graph API"},
      {29, "RESHAPE not supported via libvorn_compile (use graph API)"},
      {34, "REDUCE_MAX not supported via libvorn_compile (use graph API)"},
      {35, "op 35 not supported"},
      {40, "SELECT not supported via libvorn_compile — use graph API with 3 inputs (condition, x, y)"},
      {48, "op 48 not supported"},
      {49, "op 49 not supported"},
      {-7, "op -7 not supported"},
      {3, ""},
  };
  for (const auto& [op, message] : refusals) EXPECT_EQ(compile_refusal(op), message) << "op " << op;
}

// For every code below kOpCodeCount, kRefuse is returned exactly when the refusal message is
// non-empty, and 15 codes get an action other than kRefuse.
TEST(FrameOpCodes, CompileActions) {
  int compiled = 0;
  for (int op = 0; op < kOpCodeCount; ++op) {
    const bool refused = compile_action(op) == CompileAction::kRefuse;
    EXPECT_EQ(refused, !compile_refusal(op).empty()) << "op " << op;
    compiled += !refused;
  }
  EXPECT_EQ(compiled, 15);
  EXPECT_EQ(compile_action(LIBVORN_OP_LAYERNORM), CompileAction::kLayerNorm);
  EXPECT_EQ(compile_action(LIBVORN_OP_LAYER_NORM), CompileAction::kLayerNorm);
  EXPECT_EQ(compile_action(LIBVORN_OP_MATMUL), CompileAction::kConv1x1);
  EXPECT_EQ(compile_action(LIBVORN_OP_CONV2D), CompileAction::kRefuse);
  // A code far outside the table is refused rather than read out of bounds.
  EXPECT_EQ(compile_action(100), CompileAction::kRefuse);
}

}  // namespace
}  // namespace vorn::frame
