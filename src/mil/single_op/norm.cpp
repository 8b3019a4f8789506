// The normalization programs: RMS norm and layer norm over the channel axis.
#include <cstdio>

#include "frame/shapes.h"
#include "mil/single_op/program_frame.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {

using namespace single_op_text;

// The mean of the squares is one reduce_mean: an fp16 sum over the channels
// followed by a multiplication by 1/C overflows once the RMS exceeds ~9.2 at
// C = 768, which turned every output into 0. A square itself is infinite in
// fp16 from |x| = 256 on, so a position whose largest |x| reaches 256 is
// squared as x * 2^-8 (exact, at most 255.875 in size) and the reciprocal RMS
// is scaled back by 2^-8 after it has multiplied x. The epsilon is scaled with
// the squares (by 2^-16, where it rounds to 0 beside a mean of at least 1/C);
// positions below 256 go through factors of 1 and give what the unscaled text
// gave.
MilProgram rmsnorm_program(int64_t c, int64_t s, const std::string& scale_file) {
  frame::validate_shape(1, c, 1, s);
  const std::string t = spaced_type(c, s), r = reduced_type(s), v = channel_vector_type(c);
  const std::string rb = "tensor<bool, [1,1,1," + std::to_string(s) + "]>";
  const std::vector<Statement> body = {
      {t, " rms_abs = abs(x=x)[name=string(\"rms_abs\")];\n"},
      {"", "        tensor<int32, [1]> rms_ax = const()[name=string(\"rms_ax\"), val=tensor<int32, [1]>([1])];\n"},
      {"", "        bool rms_kd = const()[name=string(\"rms_kd\"), val=bool(true)];\n"},
      {r, " rms_max = reduce_max(x=rms_abs, axes=rms_ax, keep_dims=rms_kd)[name=string(\"rms_max\")];\n"},
      {"", "        fp16 rms_lim = const()[name=string(\"rms_lim\"), val=fp16(256.0)];\n"},
      {rb, " rms_big = greater_equal(x=rms_max, y=rms_lim)[name=string(\"rms_big\")];\n"},
      {"", "        fp16 rms_down = const()[name=string(\"rms_down\"), val=fp16(0.00390625)];\n"},
      {"", "        fp16 rms_one = const()[name=string(\"rms_one\"), val=fp16(1.0)];\n"},
      {r, " rms_sc = select(cond=rms_big, a=rms_down, b=rms_one)[name=string(\"rms_sc\")];\n"},
      {t, " rms_xs = mul(x=x, y=rms_sc)[name=string(\"rms_xs\")];\n"},
      {t, " rms_sq = mul(x=rms_xs, y=rms_xs)[name=string(\"rms_sq\")];\n"},
      {r, " rms_ms = reduce_mean(x=rms_sq, axes=rms_ax, keep_dims=rms_kd)[name=string(\"rms_ms\")];\n"},
      {"", std::string("        fp16 rms_eps = const()[name=string(\"rms_eps\"), val=fp16(") + kRmsNormEpsilonLiteral +
               ")];\n"},
      {r, " rms_sc2 = mul(x=rms_sc, y=rms_sc)[name=string(\"rms_sc2\")];\n"},
      {r, " rms_epss = mul(x=rms_sc2, y=rms_eps)[name=string(\"rms_epss\")];\n"},
      {r, " rms_mse = add(x=rms_ms, y=rms_epss)[name=string(\"rms_mse\")];\n"},
      {"", "        fp16 rms_nhalf = const()[name=string(\"rms_nhalf\"), val=fp16(-0.5)];\n"},
      {r, " rms_rrms = pow(x=rms_mse, y=rms_nhalf)[name=string(\"rms_rrms\")];\n"},
      {t, " rms_xrs = mul(x=x, y=rms_rrms)[name=string(\"rms_xrs\")];\n"},
      {t, " rms_xr = mul(x=rms_xrs, y=rms_sc)[name=string(\"rms_xr\")];\n"},
      {v, " rms_w = const()[name=string(\"rms_w\"), val=" + weight_reference(v, scale_file) + "];\n"},
      {t, " out = mul(x=rms_xr, y=rms_w)[name=string(\"out\")];\n"},
  };
  return assemble(c, s, 1, body, "out", activation_shape(c, s), scale_file);
}

MilProgram layer_norm_program(int64_t c, int64_t s, const std::string& gamma_file,
                              const std::string& beta_file, float epsilon) {
  frame::validate_shape(1, c, 1, s);
  char eps[32];
  std::snprintf(eps, sizeof eps, "%.6g", static_cast<double>(epsilon));
  const std::string a = compact_type(c, s), r = reduced_type(s), v = channel_vector_type(c);
  const std::vector<Statement> body = {
      {"", "        tensor<int32, [1]> ln_ax = const()[name=string(\"ln_ax\"), val=tensor<int32, [1]>([1])];\n"},
      {"", "        bool ln_kd = const()[name=string(\"ln_kd\"), val=bool(true)];\n"},
      {r, " ln_mean = reduce_mean(x=x, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_mean\")];\n"},
      {a, " ln_cent = sub(x=x, y=ln_mean)[name=string(\"ln_cent\")];\n"},
      {a, " ln_sq = mul(x=ln_cent, y=ln_cent)[name=string(\"ln_sq\")];\n"},
      {r, " ln_var = reduce_mean(x=ln_sq, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_var\")];\n"},
      {"", std::string("        fp16 ln_eps = const()[name=string(\"ln_eps\"), val=fp16(") + eps + ")];\n"},
      {r, " ln_veps = add(x=ln_var, y=ln_eps)[name=string(\"ln_veps\")];\n"},
      {"", "        fp16 ln_nhalf = const()[name=string(\"ln_nhalf\"), val=fp16(-0.5)];\n"},
      {r, " ln_rstd = pow(x=ln_veps, y=ln_nhalf)[name=string(\"ln_rstd\")];\n"},
      {a, " ln_norm = mul(x=ln_cent, y=ln_rstd)[name=string(\"ln_norm\")];\n"},
      {v, " ln_g = const()[name=string(\"ln_g\"), val=" + weight_reference(v, gamma_file) + "];\n"},
      {a, " ln_scaled = mul(x=ln_norm, y=ln_g)[name=string(\"ln_scaled\")];\n"},
      {v, " ln_beta = const()[name=string(\"ln_beta\"), val=" + weight_reference(v, beta_file) + "];\n"},
      {a, " out = add(x=ln_scaled, y=ln_beta)[name=string(\"out\")];\n"},
  };
  return assemble(c, s, 1, body, "out", activation_shape(c, s), gamma_file);
}

}  // namespace vorn::mil
