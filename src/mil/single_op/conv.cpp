// The 1x1 convolution program behind the single-op MATMUL.
#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

// Cin and Cout are each validated because both [1, Cin, 1, S] and [1, Cout, 1, S] must be valid
// activation shapes.
MilProgram conv1x1_program(int64_t cin, int64_t cout, int64_t s, const std::string& weight_file) {
  frame::validate_shape(1, cin, 1, s);
  frame::validate_shape(1, cout, 1, s);
  // The kernel type [Cout, Cin, 1, 1] also serves as the type handed to weight_reference, so the
  // BLOBFILE matches the const's declared type. For example, cin 768 and cout 3072 give
  // "tensor<fp16, [3072,768,1,1]>".
  const std::string k = "tensor<fp16, [" + std::to_string(cout) + "," + std::to_string(cin) + ",1,1]>";
  // Valid padding, unit strides and dilations, and one group reduce the convolution to a matrix
  // product over the channels at each position.
  const std::vector<Statement> body = {
      {"", "        string pt = const()[name=string(\"pt\"), val=string(\"valid\")];\n"},
      {"", "        tensor<int32, [2]> st = const()[name=string(\"st\"), val=tensor<int32, [2]>([1,1])];\n"},
      {"", "        tensor<int32, [4]> pd = const()[name=string(\"pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n"},
      {"", "        tensor<int32, [2]> dl = const()[name=string(\"dl\"), val=tensor<int32, [2]>([1,1])];\n"},
      {"", "        int32 gr = const()[name=string(\"gr\"), val=int32(1)];\n"},
      {k, " W = const()[name=string(\"W\"), val=" + weight_reference(k, weight_file) + "];\n"},
      {spaced_type(cout, s),
       " y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=x)[name=string(\"y\")];\n"},
  };
  // The input shape comes from cin and the output shape from cout. The weight file name is
  // recorded in the MilProgram.
  return assemble(cin, s, 1, body, "y", activation_shape(cout, s), weight_file);
}

}  // namespace vorn::mil
