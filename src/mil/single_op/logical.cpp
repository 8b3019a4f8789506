// The logical programs: both inputs cast to bool and back (any non-zero value
// becomes 1.0), then combined.
#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

namespace {

// The four casts shared by the three programs, with their name prefix.
std::vector<Statement> casts(int64_t c, int64_t s, const std::string& prefix) {
  // `t` types the fp16 results and `b` types the bool results of the casts.
  const std::string t = spaced_type(c, s), b = bool_type(c, s);
  // Casting to bool and back maps every value to 0.0 or 1.0, so the combining op sees only those
  // two values. For example, x = 3.5 becomes true and then 1.0.
  return {
      {b, " xb = cast(x=x, dtype=string(\"bool\"))[name=string(\"" + prefix + "xb\")];\n"},
      {b, " yb = cast(x=y, dtype=string(\"bool\"))[name=string(\"" + prefix + "yb\")];\n"},
      {t, " xf = cast(x=xb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "xf\")];\n"},
      {t, " yf = cast(x=yb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "yf\")];\n"},
  };
}

// The tail statements follow the four casts, and each pair's flag picks the bool or the fp16 type.
// The program returns `z`, so every tail must end by defining `z`.
MilProgram logical(int64_t c, int64_t s, const char* prefix,
                   const std::vector<std::pair<bool, const char*>>& tail) {
  frame::validate_shape(1, c, 1, s);
  std::vector<Statement> body = casts(c, s, prefix);
  for (const auto& [is_bool, text] : tail) body.push_back({is_bool ? bool_type(c, s) : spaced_type(c, s), text});
  return assemble(c, s, 2, body, "z", activation_shape(c, s));
}

}  // namespace

MilProgram logical_and_program(int64_t c, int64_t s) {
  // On values of 0 and 1, the product is 1 only when both inputs are 1.
  return logical(c, s, "lnd_", {{false, " z = mul(x=xf, y=yf)[name=string(\"lnd_out\")];\n"}});
}

MilProgram logical_or_program(int64_t c, int64_t s) {
  // On values of 0 and 1, the maximum is 1 when either input is 1.
  return logical(c, s, "lor_", {{false, " z = maximum(x=xf, y=yf)[name=string(\"lor_out\")];\n"}});
}

// not_equal yields bool, so a final cast turns `zb` into fp16 `z` to match the output type. For
// example, xf = 1 and yf = 0 gives true, which becomes 1.0.
MilProgram logical_xor_program(int64_t c, int64_t s) {
  return logical(c, s, "lxr_",
                 {{true, " zb = not_equal(x=xf, y=yf)[name=string(\"lxr_zb\")];\n"},
                  {false, " z = cast(x=zb, dtype=string(\"fp16\"))[name=string(\"lxr_out\")];\n"}});
}

}  // namespace vorn::mil
