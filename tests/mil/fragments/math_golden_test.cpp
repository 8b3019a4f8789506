// Golden text of the math function fragments and the channel product.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

// Each parameter is one GoldenCase, checked through expect_golden.
class MathGolden : public ::testing::TestWithParam<GoldenCase> {};

// Only calls the generator and compares its text and record; nothing is compiled or run.
TEST_P(MathGolden, TextAndRecord) { expect_golden(GetParam()); }

// The spaced type spelling of an fp16 [1, 16, 1, 16] tensor. A case whose result has another
// shape, like the reduce_prod one, writes its type out in full.
#define T16 "tensor<fp16, [1, 16, 1, 16]>"

// Entries follow GoldenCase's field order: name, generator, text, input, input2, output, weight
// file, output shape. Every statement line starts with eight spaces and ends in a newline. The
// last statement's name suffix differs by fragment (t1_out, t1_log, t1_rsqrt), so changing either
// of these in a generator breaks these cases. Only mod fills input2, with its divisor y.
// reduce_prod reduces axis 1 with keep_dims true, so 64 channels by 32 positions give [1, 1, 1,
// 32]. The other cases keep the [1, 16, 1, 16] shape.
const GoldenCase kMathCases[] = {
    {"Neg", [] { return neg_fragment(16, 16, "t2", "t3"); },
     "        fp16 t3_n1 = const()[name=string(\"t3_n1\"), val=fp16(-1.0)];\n"
     "        tensor<fp16, [1, 16, 1, 16]> t3 = mul(x=t2, y=t3_n1)[name=string(\"t3_out\")];\n",
     "t2", "", "t3", "", {1, 16, 1, 16}},
    {"ModRecordsSecondInput", [] { return mod_fragment(16, 16, "t0", "t1", "t2"); },
     "        " T16 " t2_q = floor_div(x=t0, y=t1)[name=string(\"t2_q\")];\n"
     "        " T16 " t2_qy = mul(x=t2_q, y=t1)[name=string(\"t2_qy\")];\n"
     "        " T16 " t2 = sub(x=t0, y=t2_qy)[name=string(\"t2_out\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 16}},
    {"Sinh", [] { return sinh_fragment(16, 16, "t0", "t1"); },
     "        " T16 " t1 = sinh(x=t0)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"Cosh", [] { return cosh_fragment(16, 16, "t0", "t1"); },
     "        fp16 t1_n1 = const()[name=string(\"t1_n1\"), val=fp16(-1.0)];\n"
     "        fp16 t1_h = const()[name=string(\"t1_h\"), val=fp16(0.5)];\n"
     "        " T16 " t1_nx = mul(x=t0, y=t1_n1)[name=string(\"t1_nx\")];\n"
     "        " T16 " t1_ex = exp(x=t0)[name=string(\"t1_ex\")];\n"
     "        " T16 " t1_enx = exp(x=t1_nx)[name=string(\"t1_enx\")];\n"
     "        " T16 " t1_s = add(x=t1_ex, y=t1_enx)[name=string(\"t1_s\")];\n"
     "        " T16 " t1 = mul(x=t1_s, y=t1_h)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"TanHexEpsilon", [] { return tan_fragment(16, 16, "t0", "t1"); },
     "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n"
     "        " T16 " t1_sx = sin(x=t0)[name=string(\"t1_sx\")];\n"
     "        " T16 " t1_cx = cos(x=t0)[name=string(\"t1_cx\")];\n"
     "        " T16 " t1_cxe = add(x=t1_cx, y=t1_eps)[name=string(\"t1_cxe\")];\n"
     "        " T16 " t1 = real_div(x=t1_sx, y=t1_cxe)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    // No epsilon under the square root: at |x| = 1 the quotient is infinite
    // and its arc tangent is pi/2 rounded, so acos(1) is exactly 0.
    {"Asin", [] { return asin_fragment(16, 16, "t0", "t1"); },
     "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n"
     "        " T16 " t1_xsq = mul(x=t0, y=t0)[name=string(\"t1_xsq\")];\n"
     "        " T16 " t1_d2 = sub(x=t1_one, y=t1_xsq)[name=string(\"t1_d2\")];\n"
     "        " T16 " t1_d = sqrt(x=t1_d2)[name=string(\"t1_d\")];\n"
     "        " T16 " t1_r = real_div(x=t0, y=t1_d)[name=string(\"t1_r\")];\n"
     "        " T16 " t1 = atan(x=t1_r)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"AcosHalfPi", [] { return acos_fragment(16, 16, "t0", "t1"); },
     "        fp16 t1_hp = const()[name=string(\"t1_hp\"), val=fp16(1.5703125)];\n"
     "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n"
     "        " T16 " t1_xsq = mul(x=t0, y=t0)[name=string(\"t1_xsq\")];\n"
     "        " T16 " t1_d2 = sub(x=t1_one, y=t1_xsq)[name=string(\"t1_d2\")];\n"
     "        " T16 " t1_d = sqrt(x=t1_d2)[name=string(\"t1_d\")];\n"
     "        " T16 " t1_r = real_div(x=t0, y=t1_d)[name=string(\"t1_r\")];\n"
     "        " T16 " t1_asv = atan(x=t1_r)[name=string(\"t1_asv\")];\n"
     "        " T16 " t1 = sub(x=t1_hp, y=t1_asv)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"LogWithoutEpsilon", [] { return log_fragment(16, 16, "t0", "t1"); },
     "        " T16 " t1 = log(x=t0)[name=string(\"t1_log\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"RsqrtWithoutEpsilon", [] { return rsqrt_fragment(16, 16, "t0", "t1"); },
     "        " T16 " t1 = rsqrt(x=t0)[name=string(\"t1_rsqrt\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 16}},
    {"ReduceProdPlainProduct", [] { return reduce_prod_fragment(64, 32, "t0", "t1"); },
     "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
     "        tensor<fp16, [1, 1, 1, 32]> t1 = reduce_prod(x=t0, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "", {1, 1, 1, 32}},
};

#undef T16

// golden_name turns each case name into the test's suffix, as in
// Fragments/MathGolden.TextAndRecord/Neg, so the names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fragments, MathGolden, ::testing::ValuesIn(kMathCases), golden_name);

}  // namespace
}  // namespace vorn::mil::testing
