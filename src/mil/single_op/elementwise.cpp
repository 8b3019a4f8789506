// The one-statement programs: add, mul, and the pools written as identities.
#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

namespace {
MilProgram one_statement(int64_t c, int64_t s, int inputs, const char* text, const char* out) {
  frame::validate_shape(1, c, 1, s);
  return assemble(c, s, inputs, {{spaced_type(c, s), text}}, out, activation_shape(c, s));
}
}  // namespace

// The blanks around the equals signs are part of the add program's text.
MilProgram add_program(int64_t c, int64_t s) {
  return one_statement(c, s, 2, " z = add(x = x, y = y)[name=string(\"add\")];\n", "z");
}

MilProgram mul_program(int64_t c, int64_t s) {
  return one_statement(c, s, 2, " z = mul(x=x, y=y)[name=string(\"mul\")];\n", "z");
}

MilProgram avg_pool_program(int64_t c, int64_t s) {
  return one_statement(c, s, 1, " y = identity(x=x)[name=string(\"avg_pool_lowered\")];\n", "y");
}

MilProgram max_pool_program(int64_t c, int64_t s) {
  return one_statement(c, s, 1, " y = identity(x=x)[name=string(\"max_pool_lowered\")];\n", "y");
}

}  // namespace vorn::mil
