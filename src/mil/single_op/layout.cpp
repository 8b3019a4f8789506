// The transpose program: channel and sequence axes swapped.
#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

// The output [1, S, 1, C] must itself be a valid activation shape.
MilProgram transpose_program(int64_t c, int64_t s) {
  frame::validate_shape(1, c, 1, s);
  frame::validate_shape(1, s, 1, c);
  const std::vector<Statement> body = {
      {"", "        tensor<int32, [4]> perm = const()[name=string(\"perm\"), val=tensor<int32, [4]>([0,3,2,1])];\n"},
      {spaced_type(s, c), " y = transpose(perm=perm, x=x)[name=string(\"tr\")];\n"},
  };
  return assemble(c, s, 1, body, "y", activation_shape(s, c));
}

}  // namespace vorn::mil
