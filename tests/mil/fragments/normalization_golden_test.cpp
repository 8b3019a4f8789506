// Golden text of the normalizations and the channel reductions.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

// One GoldenCase per parameter, checked by expect_golden.
class NormalizationGolden : public ::testing::TestWithParam<GoldenCase> {};

// Compares the generated text and record only; the fragments are not run.
TEST_P(NormalizationGolden, TextAndRecord) { expect_golden(GetParam()); }

// The spaced spelling of the [1, 64, 1, 16] input shape, as the rmsnorm fragment writes it.
#define T "tensor<fp16, [1, 64, 1, 16]>"
// The same shape spelled without spaces, as layernorm writes it. Texts are compared byte for byte,
// so each case must use its generator's own spacing.
#define F "tensor<fp16, [1,64,1,16]>"
// One value per position after reducing axis 1 with keep_dims, for example the mean over 64
// channels at each of 16 positions.
#define R "tensor<fp16, [1,1,1,16]>"
// One value per channel: the shape of the weight constants read from a BLOBFILE at offset 64.
#define V "tensor<fp16, [1,64,1,1]>"

// In the rmsnorm case, with sc the selected factor, t1_ms = sc^2 * mean(x^2) and t1_mse = sc^2 *
// (mean(x^2) + eps). So t1_rr = (mean(x^2) + eps)^-0.5 / sc, and the final multiply by sc cancels
// the 1 / sc. For a position whose largest |x| is 300, sc = 2^-8, the largest scaled value is
// 1.171875 and its square is about 1.37. The layernorm case records only its gamma file w3.bin as
// weight_file, not w3b.bin. The reduce_max record stays [1, 1, 1, 32] at 20000 channels.
const GoldenCase kNormalizationCases[] = {
    // The mean of the squares is one reduce_mean. The text it replaces,
    //   {R} t1_ss = reduce_sum(x=t1_sq, axes=t1_ax, keep_dims=t1_kd)[name=string("t1_ss")];
    //   fp16 t1_invd = const()[name=string("t1_invd"), val=fp16(0.015625)];
    //   {R} t1_ms = mul(x=t1_ss, y=t1_invd)[name=string("t1_ms")];
    // summed the squares in fp16, which overflows once the RMS exceeds about 9.2 at C = 768.
    // A square is infinite in fp16 from |x| = 256 on: a position whose largest
    // |x| reaches 256 is squared as x * 2^-8, its epsilon scaled by 2^-16, and
    // the result scaled back by 2^-8; below 256 the factors are 1.
    {"RmsNormMeanOfSquares", [] { return rmsnorm_fragment(64, 16, "t0", "t1", "w1.bin"); },
     "        " T " t1_ab = abs(x=t0)[name=string(\"t1_ab\")];\n"
     "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
     "        " R " t1_mx = reduce_max(x=t1_ab, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_mx\")];\n"
     "        fp16 t1_lim = const()[name=string(\"t1_lim\"), val=fp16(256.0)];\n"
     "        tensor<bool, [1,1,1,16]> t1_big = greater_equal(x=t1_mx, y=t1_lim)[name=string(\"t1_big\")];\n"
     "        fp16 t1_dn = const()[name=string(\"t1_dn\"), val=fp16(0.00390625)];\n"
     "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n"
     "        " R " t1_sc = select(cond=t1_big, a=t1_dn, b=t1_one)[name=string(\"t1_sc\")];\n"
     "        " T " t1_xs = mul(x=t0, y=t1_sc)[name=string(\"t1_xs\")];\n"
     "        " T " t1_sq = mul(x=t1_xs, y=t1_xs)[name=string(\"t1_sq\")];\n"
     "        " R " t1_ms = reduce_mean(x=t1_sq, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_ms\")];\n"
     "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(9.765625e-4)];\n"
     "        " R " t1_sc2 = mul(x=t1_sc, y=t1_sc)[name=string(\"t1_sc2\")];\n"
     "        " R " t1_epss = mul(x=t1_sc2, y=t1_eps)[name=string(\"t1_epss\")];\n"
     "        " R " t1_mse = add(x=t1_ms, y=t1_epss)[name=string(\"t1_mse\")];\n"
     "        fp16 t1_nh = const()[name=string(\"t1_nh\"), val=fp16(-0.5)];\n"
     "        " R " t1_rr = pow(x=t1_mse, y=t1_nh)[name=string(\"t1_rr\")];\n"
     "        " T " t1_xrs = mul(x=t0, y=t1_rr)[name=string(\"t1_xrs\")];\n"
     "        " T " t1_xr = mul(x=t1_xrs, y=t1_sc)[name=string(\"t1_xr\")];\n"
     "        " V " t1_w = const()[name=string(\"t1_w\"), val=" V "(BLOBFILE(path=string(\"@model_path/weights/w1.bin\"), offset=uint64(64)))];\n"
     "        " T " t1 = mul(x=t1_xr, y=t1_w)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "w1.bin", {1, 64, 1, 16}},
    {"LayerNormCompactTypesGammaRecorded",
     [] { return layernorm_fragment(64, 16, "t0", "t1", "w3.bin", "w3b.bin", 1e-5f); },
     "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
     "        " R " t1_mean = reduce_mean(x=t0, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_mean\")];\n"
     "        " F " t1_cent = sub(x=t0, y=t1_mean)[name=string(\"t1_cent\")];\n"
     "        " F " t1_sq = mul(x=t1_cent, y=t1_cent)[name=string(\"t1_sq\")];\n"
     "        " R " t1_var = reduce_mean(x=t1_sq, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_var\")];\n"
     "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(1e-05)];\n"
     "        " R " t1_veps = add(x=t1_var, y=t1_eps)[name=string(\"t1_veps\")];\n"
     "        fp16 t1_nh = const()[name=string(\"t1_nh\"), val=fp16(-0.5)];\n"
     "        " R " t1_rstd = pow(x=t1_veps, y=t1_nh)[name=string(\"t1_rstd\")];\n"
     "        " F " t1_norm = mul(x=t1_cent, y=t1_rstd)[name=string(\"t1_norm\")];\n"
     "        " V " t1_g = const()[name=string(\"t1_g\"), val=" V "(BLOBFILE(path=string(\"@model_path/weights/w3.bin\"), offset=uint64(64)))];\n"
     "        " F " t1_sc = mul(x=t1_norm, y=t1_g)[name=string(\"t1_sc\")];\n"
     "        " V " t1_beta = const()[name=string(\"t1_beta\"), val=" V "(BLOBFILE(path=string(\"@model_path/weights/w3b.bin\"), offset=uint64(64)))];\n"
     "        tensor<fp16, [1,64,1,16]> t1 = add(x=t1_sc, y=t1_beta)[name=string(\"t1_out\")];\n",
     "t0", "", "t1", "w3.bin", {1, 64, 1, 16}},
    {"ReduceMean", [] { return reduce_mean_fragment(64, 32, "t5", "t6"); },
     "        tensor<int32, [1]> t6_ax = const()[name=string(\"t6_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t6_kd = const()[name=string(\"t6_kd\"), val=bool(true)];\n"
     "        tensor<fp16, [1, 1, 1, 32]> t6 = reduce_mean(x=t5, axes=t6_ax, keep_dims=t6_kd)[name=string(\"t6_rm\")];\n",
     "t5", "", "t6", "", {1, 1, 1, 32}},
    {"ReduceSum", [] { return reduce_sum_fragment(64, 32, "t5", "t6"); },
     "        tensor<int32, [1]> t6_ax = const()[name=string(\"t6_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t6_kd = const()[name=string(\"t6_kd\"), val=bool(true)];\n"
     "        tensor<fp16, [1, 1, 1, 32]> t6 = reduce_sum(x=t5, axes=t6_ax, keep_dims=t6_kd)[name=string(\"t6_rs\")];\n",
     "t5", "", "t6", "", {1, 1, 1, 32}},
    // The input's channel count is not checked: only [1, 1, 1, S] is.
    {"ReduceMaxIgnoresInputChannels", [] { return reduce_max_fragment(20000, 32, "t5", "t6"); },
     "        tensor<int32, [1]> t6_ax = const()[name=string(\"t6_ax\"), val=tensor<int32, [1]>([1])];\n"
     "        bool t6_kd = const()[name=string(\"t6_kd\"), val=bool(true)];\n"
     "        tensor<fp16, [1, 1, 1, 32]> t6 = reduce_max(x=t5, axes=t6_ax, keep_dims=t6_kd)[name=string(\"t6_rmax\")];\n",
     "t5", "", "t6", "", {1, 1, 1, 32}},
};

#undef T
#undef F
#undef R
#undef V

// Test names come from the case names through golden_name, as in
// Fragments/NormalizationGolden.TextAndRecord/ReduceMean.
INSTANTIATE_TEST_SUITE_P(Fragments, NormalizationGolden, ::testing::ValuesIn(kNormalizationCases),
                         golden_name);

// The epsilon is widened to double and written with "%.6g".
TEST(LayerNormEpsilon, SixSignificantDigits) {
  // %.6g switches to exponent form when the decimal exponent is below -4. So 1e-5f, which widens
  // to 9.99999974...e-06, rounds to six digits as 1e-05. 1e-3f prints as 0.001, and 1/3 as a
  // float, 0.3333333432674408, keeps six significant digits as 0.333333.
  const struct {
    float epsilon;
    const char* literal;
  } cases[] = {{1e-5f, "fp16(1e-05)"}, {1e-3f, "fp16(0.001)"}, {0.1f, "fp16(0.1)"},
               {1.0f / 3.0f, "fp16(0.333333)"}};
  for (const auto& c : cases) {
    // Only the output name matters here, since it makes the constant name t1_eps. The sizes and
    // the weight names g and b do not appear on the epsilon line.
    const MilFragment fragment = layernorm_fragment(16, 16, "t0", "t1", "g", "b", c.epsilon);
    // The match includes the closing ]; and the newline, so a literal that only begins with the
    // expected one, such as fp16(0.10), does not pass.
    EXPECT_NE(fragment.text.find("t1_eps\"), val=" + std::string(c.literal) + "];\n"),
              std::string::npos)
        << c.literal;
  }
}

}  // namespace
}  // namespace vorn::mil::testing
