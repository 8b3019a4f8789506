// The activation programs: GELU (tanh approximation), SiLU, softmax.
#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

// Computes 0.5·x·(1 + tanh(0.7979·(x + 0.044715·x³))) with one operation per statement. The
// constants are fp16 scalars that broadcast against [1, C, 1, S]. The shape is validated before
// any text is built, so a bad shape throws without producing a partial program.
MilProgram gelu_program(int64_t c, int64_t s) {
  frame::validate_shape(1, c, 1, s);
  const std::string t = spaced_type(c, s);
  // Lines with an empty type are complete const declarations. The others get the activation type
  // prepended by assemble. The order matters because each statement may only use names declared
  // above it, and `y` must be the last name defined.
  const std::vector<Statement> body = {
      {t, " g_x2 = mul(x=x, y=x)[name=string(\"g_x2\")];\n"},
      {t, " g_x3 = mul(x=g_x2, y=x)[name=string(\"g_x3\")];\n"},
      {"", "        fp16 g_c1 = const()[name=string(\"g_c1\"), val=fp16(0.044715)];\n"},
      {t, " g_cx3 = mul(x=g_x3, y=g_c1)[name=string(\"g_cx3\")];\n"},
      {t, " g_inner = add(x=x, y=g_cx3)[name=string(\"g_inner\")];\n"},
      {"", "        fp16 g_c2 = const()[name=string(\"g_c2\"), val=fp16(0.7979)];\n"},
      {t, " g_scaled = mul(x=g_inner, y=g_c2)[name=string(\"g_scaled\")];\n"},
      {t, " g_th = tanh(x=g_scaled)[name=string(\"g_th\")];\n"},
      {"", "        fp16 g_one = const()[name=string(\"g_one\"), val=fp16(1.0)];\n"},
      {t, " g_onep = add(x=g_th, y=g_one)[name=string(\"g_onep\")];\n"},
      {"", "        fp16 g_half = const()[name=string(\"g_half\"), val=fp16(0.5)];\n"},
      {t, " g_hx = mul(x=x, y=g_half)[name=string(\"g_hx\")];\n"},
      {t, " y = mul(x=g_hx, y=g_onep)[name=string(\"y\")];\n"},
  };
  return assemble(c, s, 1, body, "y", activation_shape(c, s));
}

// Computes x·sigmoid(x). The returned variable is `y`, although its op name is "silu".
MilProgram silu_program(int64_t c, int64_t s) {
  frame::validate_shape(1, c, 1, s);
  const std::string t = spaced_type(c, s);
  const std::vector<Statement> body = {
      {t, " sig = sigmoid(x=x)[name=string(\"sig\")];\n"},
      {t, " y = mul(x=x, y=sig)[name=string(\"silu\")];\n"},
  };
  return assemble(c, s, 1, body, "y", activation_shape(c, s));
}

MilProgram softmax_program(int64_t c, int64_t s) {
  frame::validate_shape(1, c, 1, s);
  // Axis 1 is C in [1, C, 1, S], so each of the S positions is normalized over its C values.
  const std::vector<Statement> body = {
      {"", "        int32 sm_ax = const()[name=string(\"sm_ax\"), val=int32(1)];\n"},
      {spaced_type(c, s), " y = softmax(axis=sm_ax, x=x)[name=string(\"sm\")];\n"},
  };
  // The output shape equals the input shape, and x is the only parameter.
  return assemble(c, s, 1, body, "y", activation_shape(c, s));
}

}  // namespace vorn::mil
