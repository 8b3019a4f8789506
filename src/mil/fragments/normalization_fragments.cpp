// RMS norm, layer norm and the channel reductions. All work over axis 1 of
// [1, C, 1, S]; the norms read per-channel weights through BLOBFILE.
#include <cstdio>

#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"
#include "mil/mil_text.h"

namespace vorn::mil {
namespace {

// The mean of the squares is a reduce_mean: an fp16 sum of the squares
// followed by a multiplication by 1/C overflows once the RMS exceeds about
// 9.2 at C = 768. A square itself is infinite in fp16 from |x| = 256 on, so a
// position whose largest |x| reaches 256 is squared as x * 2^-8 (exact, and
// at most 255.875 in size) and the reciprocal RMS is scaled back by the same
// 2^-8 after it has multiplied x. The epsilon is scaled with the squares (by
// 2^-16, where it rounds to 0 beside a mean of at least 1/C); positions below
// 256 go through factors of 1 and give what the unscaled text gave.
constexpr const char* kRmsNorm[] = {
    "        {T} {P}ab = abs(x={x})[name=string(\"{P}ab\")];\n",
    "        tensor<int32, [1]> {P}ax = const()[name=string(\"{P}ax\"), val=tensor<int32, [1]>([1])];\n",
    "        bool {P}kd = const()[name=string(\"{P}kd\"), val=bool(true)];\n",
    "        {R} {P}mx = reduce_max(x={P}ab, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}mx\")];\n",
    "        fp16 {P}lim = const()[name=string(\"{P}lim\"), val=fp16(256.0)];\n",
    "        {RB} {P}big = greater_equal(x={P}mx, y={P}lim)[name=string(\"{P}big\")];\n",
    "        fp16 {P}dn = const()[name=string(\"{P}dn\"), val=fp16(0.00390625)];\n",
    "        fp16 {P}one = const()[name=string(\"{P}one\"), val=fp16(1.0)];\n",
    "        {R} {P}sc = select(cond={P}big, a={P}dn, b={P}one)[name=string(\"{P}sc\")];\n",
    "        {T} {P}xs = mul(x={x}, y={P}sc)[name=string(\"{P}xs\")];\n",
    "        {T} {P}sq = mul(x={P}xs, y={P}xs)[name=string(\"{P}sq\")];\n",
    "        {R} {P}ms = reduce_mean(x={P}sq, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}ms\")];\n",
    "        fp16 {P}eps = const()[name=string(\"{P}eps\"), val=fp16({rms_eps})];\n",
    "        {R} {P}sc2 = mul(x={P}sc, y={P}sc)[name=string(\"{P}sc2\")];\n",
    "        {R} {P}epss = mul(x={P}sc2, y={P}eps)[name=string(\"{P}epss\")];\n",
    "        {R} {P}mse = add(x={P}ms, y={P}epss)[name=string(\"{P}mse\")];\n",
    "        fp16 {P}nh = const()[name=string(\"{P}nh\"), val=fp16(-0.5)];\n",
    "        {R} {P}rr = pow(x={P}mse, y={P}nh)[name=string(\"{P}rr\")];\n",
    "        {T} {P}xrs = mul(x={x}, y={P}rr)[name=string(\"{P}xrs\")];\n",
    "        {T} {P}xr = mul(x={P}xrs, y={P}sc)[name=string(\"{P}xr\")];\n",
    "        {V} {P}w = const()[name=string(\"{P}w\"), val={W}];\n",
    "        {T} {out} = mul(x={P}xr, y={P}w)[name=string(\"{P}out\")];\n",
};

constexpr const char* kLayerNorm[] = {
    "        tensor<int32, [1]> {P}ax = const()[name=string(\"{P}ax\"), val=tensor<int32, [1]>([1])];\n",
    "        bool {P}kd = const()[name=string(\"{P}kd\"), val=bool(true)];\n",
    "        {R} {P}mean = reduce_mean(x={x}, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}mean\")];\n",
    "        {F} {P}cent = sub(x={x}, y={P}mean)[name=string(\"{P}cent\")];\n",
    "        {F} {P}sq = mul(x={P}cent, y={P}cent)[name=string(\"{P}sq\")];\n",
    "        {R} {P}var = reduce_mean(x={P}sq, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}var\")];\n",
    "        fp16 {P}eps = const()[name=string(\"{P}eps\"), val=fp16({eps})];\n",
    "        {R} {P}veps = add(x={P}var, y={P}eps)[name=string(\"{P}veps\")];\n",
    "        fp16 {P}nh = const()[name=string(\"{P}nh\"), val=fp16(-0.5)];\n",
    "        {R} {P}rstd = pow(x={P}veps, y={P}nh)[name=string(\"{P}rstd\")];\n",
    "        {F} {P}norm = mul(x={P}cent, y={P}rstd)[name=string(\"{P}norm\")];\n",
    "        {V} {P}g = const()[name=string(\"{P}g\"), val={G}];\n",
    "        {F} {P}sc = mul(x={P}norm, y={P}g)[name=string(\"{P}sc\")];\n",
    "        {V} {P}beta = const()[name=string(\"{P}beta\"), val={BETA}];\n",
    "        {F} {out} = add(x={P}sc, y={P}beta)[name=string(\"{P}out\")];\n",
};

constexpr const char* kReduction[] = {
    "        tensor<int32, [1]> {P}ax = const()[name=string(\"{P}ax\"), val=tensor<int32, [1]>([1])];\n",
    "        bool {P}kd = const()[name=string(\"{P}kd\"), val=bool(true)];\n",
    "        {TR} {out} = {op}(x={x}, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}{word}\")];\n",
};

// Compact type strings of the norms: no blank after the commas.
std::string reduced_type(int32_t s) { return "tensor<fp16, [1,1,1," + std::to_string(s) + "]>"; }
std::string reduced_bool_type(int32_t s) { return "tensor<bool, [1,1,1," + std::to_string(s) + "]>"; }
std::string channel_vector_type(int32_t c) {
  return "tensor<fp16, [1," + std::to_string(c) + ",1,1]>";
}

MilFragment reduction(const char* op, const char* word, int32_t s, const std::string& x,
                      const std::string& out) {
  // The input's channel count does not appear in the text; only the output is checked.
  detail::check_fragment_shape(1, s);
  detail::FragmentText text(out);
  text.bind("TR", detail::fp16_type(1, s)).bind("x", x).bind("op", op).bind("word", word);
  text.lines(kReduction);
  return detail::make_fragment(text.take(), {x, out, "", ""}, 1, s);
}

}  // namespace

MilFragment rmsnorm_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                             const std::string& weight_file) {
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  const std::string vector_type = channel_vector_type(c);
  text.bind("T", detail::fp16_type(c, s)).bind("R", reduced_type(s)).bind("V", vector_type);
  text.bind("RB", reduced_bool_type(s));
  text.bind("W", weight_reference(vector_type, weight_file)).bind("x", x).bind("rms_eps", kRmsNormEpsilonLiteral);
  text.lines(kRmsNorm);
  return detail::make_fragment(text.take(), {x, out, "", weight_file}, c, s);
}

MilFragment layernorm_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                               const std::string& gamma_file, const std::string& beta_file,
                               float epsilon) {
  detail::check_fragment_shape(c, s);
  char eps[32];
  std::snprintf(eps, sizeof eps, "%.6g", static_cast<double>(epsilon));
  detail::FragmentText text(out);
  const std::string vector_type = channel_vector_type(c);
  text.bind("F", "tensor<fp16, [1," + std::to_string(c) + ",1," + std::to_string(s) + "]>");
  text.bind("R", reduced_type(s)).bind("V", vector_type).bind("eps", eps).bind("x", x);
  text.bind("G", weight_reference(vector_type, gamma_file));
  text.bind("BETA", weight_reference(vector_type, beta_file));
  text.lines(kLayerNorm);
  return detail::make_fragment(text.take(), {x, out, "", gamma_file}, c, s);
}

MilFragment reduce_sum_fragment(int32_t c, int32_t s, const std::string& x,
                                const std::string& out) {
  return reduction("reduce_sum", "rs", s, x, out);
}
MilFragment reduce_mean_fragment(int32_t c, int32_t s, const std::string& x,
                                 const std::string& out) {
  return reduction("reduce_mean", "rm", s, x, out);
}
MilFragment reduce_max_fragment(int32_t c, int32_t s, const std::string& x,
                                const std::string& out) {
  return reduction("reduce_max", "rmax", s, x, out);
}

}  // namespace vorn::mil
