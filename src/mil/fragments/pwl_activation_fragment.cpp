// Piecewise-linear activation from equally spaced samples. Built with
// -ffp-contract=off (src/CMakeLists.txt): the segment table is computed in
// single precision with exactly the fused multiply-adds written here, so the
// constants do not depend on the compiler's contraction choices.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

constexpr const char* kLastSegment[] = {
    "        fp16 {P}a{k} = const()[name=string(\"{P}a{k}\"), val=fp16({a})];\n",
    "        fp16 {P}b{k} = const()[name=string(\"{P}b{k}\"), val=fp16({b})];\n",
    "        {T} {P}t{k} = mul(x={x}, y={P}a{k})[name=string(\"{P}t{k}\")];\n",
    "        {T} {P}cr{k} = add(x={P}t{k}, y={P}b{k})[name=string(\"{P}cr{k}\")];\n",
};

// Segment k replaces the current value where x is below its upper end.
constexpr const char* kLowerSegment[] = {
    "        fp16 {P}a{k} = const()[name=string(\"{P}a{k}\"), val=fp16({a})];\n",
    "        fp16 {P}b{k} = const()[name=string(\"{P}b{k}\"), val=fp16({b})];\n",
    "        {T} {P}t{k} = mul(x={x}, y={P}a{k})[name=string(\"{P}t{k}\")];\n",
    "        {T} {P}y{k} = add(x={P}t{k}, y={P}b{k})[name=string(\"{P}y{k}\")];\n",
    "        fp16 {P}th{k} = const()[name=string(\"{P}th{k}\"), val=fp16({th})];\n",
    "        {B} {P}mk{k} = less(x={x}, y={P}th{k})[name=string(\"{P}mk{k}\")];\n",
    "        {T} {P}cr{k} = select(cond={P}mk{k}, a={P}y{k}, b={cur})[name=string(\"{P}cr{k}\")];\n",
};

constexpr const char* kResult = "        {T} {out} = identity(x={cur})[name=string(\"{P}pwl\")];\n";

}  // namespace

MilFragment pwl_activation_fragment(int32_t c, int32_t s, const float* samples, uint32_t n,
                                    const std::string& x, const std::string& out, float x_min,
                                    float x_max) {
  if (static_cast<int32_t>(n - 1u) <= 0)
    throw std::invalid_argument("pwl_activation_fragment: need at least 2 sample points");
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("B", detail::bool_type(c, s)).bind("x", x);

  const uint32_t segments = n - 1u;
  const float h = (x_max - x_min) / static_cast<float>(segments);
  const float r = 1.0f / h;
  std::vector<float> slope(segments);
  std::vector<float> intercept(segments);
  for (uint32_t i = 0; i < segments; ++i) {
    slope[i] = (samples[i + 1] - samples[i]) * r;
    const float start = std::fma(static_cast<float>(i), h, x_min);
    intercept[i] = std::fma(-slope[i], start, samples[i]);
  }

  // The top segment first; each lower one then selects itself below its upper end.
  uint32_t k = segments - 1u;
  text.bind("k", std::to_string(k)).bind("a", format_fp16_literal(slope[k]));
  text.bind("b", format_fp16_literal(intercept[k])).lines(kLastSegment);
  text.bind("cur", text.prefix() + "cr" + std::to_string(k));
  while (k-- > 0) {
    const float upper = std::fma(static_cast<float>(k + 1u), h, x_min);
    text.bind("k", std::to_string(k)).bind("a", format_fp16_literal(slope[k]));
    text.bind("b", format_fp16_literal(intercept[k])).bind("th", format_fp16_literal(upper));
    text.lines(kLowerSegment);
    text.bind("cur", text.prefix() + "cr" + std::to_string(k));
  }
  text.line(kResult);
  return detail::make_fragment(text.take(), {x, out, "", ""}, c, s);
}

}  // namespace vorn::mil
