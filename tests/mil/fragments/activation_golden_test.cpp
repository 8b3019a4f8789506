// Golden text of the activation fragments, alignment blanks included.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

class ActivationGolden : public ::testing::TestWithParam<GoldenCase> {};

// Each instance checks one fragment against its whole expected text, blanks and line ends
// included.
TEST_P(ActivationGolden, TextAndRecord) { expect_golden(GetParam()); }

// Each case gives the builder call, its exact text, the tensor names it reads and writes, and the
// output shape, which follows the builder's arguments. For example, gelu_fragment(64, 32, ...)
// gives [1, 64, 1, 32]. In every text the intermediate names begin with the output name and an
// underscore, and only the last line binds the bare output name. Its name attribute still carries
// a suffix, as in "t1_gelu".
const GoldenCase kActivationCases[] = {
    {"Gelu", [] { return gelu_fragment(64, 32, "t0", "t1"); },
     "        tensor<fp16, [1, 64, 1, 32]> t1_x2 = mul(x=t0, y=t0)[name=string(\"t1_x2\")];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_x3 = mul(x=t1_x2, y=t0)[name=string(\"t1_x3\")];\n"
     "        fp16 t1_c1 = const()[name=string(\"t1_c1\"), val=fp16(0.044715)];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_cx3 = mul(x=t1_x3, y=t1_c1)[name=string(\"t1_cx3\")];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_inn = add(x=t0, y=t1_cx3)[name=string(\"t1_inn\")];\n"
     "        fp16 t1_c2 = const()[name=string(\"t1_c2\"), val=fp16(0.7979)];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_sc = mul(x=t1_inn, y=t1_c2)[name=string(\"t1_sc\")];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_th = tanh(x=t1_sc)[name=string(\"t1_th\")];\n"
     "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_onep = add(x=t1_th, y=t1_one)[name=string(\"t1_onep\")];\n"
     "        fp16 t1_half = const()[name=string(\"t1_half\"), val=fp16(0.5)];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1_hx = mul(x=t0, y=t1_half)[name=string(\"t1_hx\")];\n"
     "        tensor<fp16, [1, 64, 1, 32]> t1 = mul(x=t1_hx, y=t1_onep)[name=string(\"t1_gelu\")];\n",
     "t0", "", "t1", "", {1, 64, 1, 32}},
    {"Silu", [] { return silu_fragment(16, 16, "t0", "t1"); },
     "        tensor<fp16, [1, 16, 1, 16]> t1_sig = sigmoid(x=t0)[name=string(\"t1_sig\")];\n"
     "        tensor<fp16, [1, 16, 1, 16]> t1 = mul(x=t0, y=t1_sig)[name=string(\"t1_silu\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"SoftmaxAxisNamedSax", [] { return softmax_fragment(32, 16, "t3", "t4"); },
     "        int32 t4_sax = const()[name=string(\"t4_sax\"), val=int32(1)];\n"
     "        tensor<fp16, [1, 32, 1, 16]> t4 = softmax(axis=t4_sax, x=t3)[name=string(\"t4_sm\")];\n",
     "t3", "", "t4", "", {1, 32, 1, 16}},
    {"HardswishAlignmentBlanks", [] { return hardswish_fragment(16, 32, "t1", "t2"); },
     "        fp16 t2_c3   = const()[name=string(\"t2_c3\"),   val=fp16(3.0)];\n"
     "        fp16 t2_c6   = const()[name=string(\"t2_c6\"),   val=fp16(6.0)];\n"
     "        fp16 t2_zero = const()[name=string(\"t2_zero\"), val=fp16(0.0)];\n"
     "        fp16 t2_cm3  = const()[name=string(\"t2_cm3\"),  val=fp16(-3.0)];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2_sh  = add(x=t1, y=t2_c3)[name=string(\"t2_sh\")];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2_r1  = maximum(x=t2_sh, y=t2_zero)[name=string(\"t2_r1\")];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2_cl  = minimum(x=t2_r1, y=t2_c6)[name=string(\"t2_cl\")];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2_sc  = real_div(x=t2_cl, y=t2_c6)[name=string(\"t2_sc\")];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2_lo  = maximum(x=t1, y=t2_cm3)[name=string(\"t2_lo\")];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t2 = mul(x=t2_lo, y=t2_sc)[name=string(\"t2_hsw\")];\n",
     "t1", "", "t2", "", {1, 16, 1, 32}},
    {"LeakyRelu", [] { return leaky_relu_fragment(16, 16, "t0", "t1"); },
     "        fp16 t1_alpha = const()[name=string(\"t1_alpha\"), val=fp16(0.01)];\n"
     "        tensor<fp16, [1, 16, 1, 16]> t1 = leaky_relu(alpha=t1_alpha, x=t0)[name=string(\"t1_lrelu\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"EluAlignmentBlanks", [] { return elu_fragment(8, 16, "t4", "t5"); },
     "        fp16 t5_one  = const()[name=string(\"t5_one\"),  val=fp16(1.0)];\n"
     "        tensor<fp16, [1, 8, 1, 16]> t5 = elu(alpha=t5_one, x=t4)[name=string(\"t5_elu\")];\n",
     "t4", "", "t5", "", {1, 8, 1, 16}},
};

// golden_name turns each case into the test's instance name, so each case name must be unique and
// a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Fragments, ActivationGolden, ::testing::ValuesIn(kActivationCases),
                         golden_name);

}  // namespace
}  // namespace vorn::mil::testing
