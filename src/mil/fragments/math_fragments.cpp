// Elementwise math functions rebuilt from elementary MIL operations, and the
// product over the channels. The epsilon 0x1.0cp-17 is an fp16 subnormal that
// the literal represents exactly.
#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

constexpr const char* kNeg[] = {
    "        fp16 {P}n1 = const()[name=string(\"{P}n1\"), val=fp16(-1.0)];\n",
    "        {T} {out} = mul(x={x}, y={P}n1)[name=string(\"{P}out\")];\n",
};

constexpr const char* kMod[] = {
    "        {T} {P}q = floor_div(x={x}, y={y})[name=string(\"{P}q\")];\n",
    "        {T} {P}qy = mul(x={P}q, y={y})[name=string(\"{P}qy\")];\n",
    "        {T} {out} = sub(x={x}, y={P}qy)[name=string(\"{P}out\")];\n",
};

// MIL's sinh rather than (e^x - e^-x) / 2, which cancels in fp16 for small x
// (sinh(6e-5) gave 0).
constexpr const char* kSinh[] = {
    "        {T} {out} = sinh(x={x})[name=string(\"{P}out\")];\n",
};

constexpr const char* kCosh[] = {
    "        fp16 {P}n1 = const()[name=string(\"{P}n1\"), val=fp16(-1.0)];\n",
    "        fp16 {P}h = const()[name=string(\"{P}h\"), val=fp16(0.5)];\n",
    "        {T} {P}nx = mul(x={x}, y={P}n1)[name=string(\"{P}nx\")];\n",
    "        {T} {P}ex = exp(x={x})[name=string(\"{P}ex\")];\n",
    "        {T} {P}enx = exp(x={P}nx)[name=string(\"{P}enx\")];\n",
    "        {T} {P}s = add(x={P}ex, y={P}enx)[name=string(\"{P}s\")];\n",
    "        {T} {out} = mul(x={P}s, y={P}h)[name=string(\"{P}out\")];\n",
};

constexpr const char* kTan[] = {
    "        fp16 {P}eps = const()[name=string(\"{P}eps\"), val=fp16(0x1.0cp-17)];\n",
    "        {T} {P}sx = sin(x={x})[name=string(\"{P}sx\")];\n",
    "        {T} {P}cx = cos(x={x})[name=string(\"{P}cx\")];\n",
    "        {T} {P}cxe = add(x={P}cx, y={P}eps)[name=string(\"{P}cxe\")];\n",
    "        {T} {out} = real_div(x={P}sx, y={P}cxe)[name=string(\"{P}out\")];\n",
};

// x / sqrt(1 - x^2), the argument of the arc tangent in ASIN and ACOS. No
// epsilon: at |x| = 1 the quotient is an infinity, whose arc tangent is pi/2
// rounded to fp16, the value of {P}hp, so acos(1) is exactly 0 and acos(-1)
// and asin(+-1) are pi and pi/2 rounded. With 2^-17 added the quotient was
// about 354 and acos(1) came out two steps of pi/2 above 0.
constexpr const char* kArcRatio[] = {
    "        fp16 {P}one = const()[name=string(\"{P}one\"), val=fp16(1.0)];\n",
    "        {T} {P}xsq = mul(x={x}, y={x})[name=string(\"{P}xsq\")];\n",
    "        {T} {P}d2 = sub(x={P}one, y={P}xsq)[name=string(\"{P}d2\")];\n",
    "        {T} {P}d = sqrt(x={P}d2)[name=string(\"{P}d\")];\n",
    "        {T} {P}r = real_div(x={x}, y={P}d)[name=string(\"{P}r\")];\n",
};
constexpr const char* kAsinTail[] = {
    "        {T} {out} = atan(x={P}r)[name=string(\"{P}out\")];\n",
};
constexpr const char* kAcosHead[] = {
    "        fp16 {P}hp = const()[name=string(\"{P}hp\"), val=fp16(1.5703125)];\n",
};
constexpr const char* kAcosTail[] = {
    "        {T} {P}asv = atan(x={P}r)[name=string(\"{P}asv\")];\n",
    "        {T} {out} = sub(x={P}hp, y={P}asv)[name=string(\"{P}out\")];\n",
};

// No epsilon: x + eps moved every result near 0 and 1 (log(1) was 8e-6,
// rsqrt(6e-5) 120 for 128); log(0) is -inf and rsqrt(0) inf, as in float64.
constexpr const char* kLog[] = {
    "        {T} {out} = log(x={x})[name=string(\"{P}log\")];\n",
};

constexpr const char* kRsqrt[] = {
    "        {T} {out} = rsqrt(x={x})[name=string(\"{P}rsqrt\")];\n",
};

// A plain product: exp(sum(log(x))) has no sign and no exact zero.
constexpr const char* kReduceProd[] = {
    "        tensor<int32, [1]> {P}ax = const()[name=string(\"{P}ax\"), val=tensor<int32, [1]>([1])];\n",
    "        bool {P}kd = const()[name=string(\"{P}kd\"), val=bool(true)];\n",
    "        {TR} {out} = reduce_prod(x={x}, axes={P}ax, keep_dims={P}kd)[name=string(\"{P}out\")];\n",
};

// Checks [1, c, 1, s] and binds {T} and {x}.
detail::FragmentText begin(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("x", x);
  return text;
}

MilFragment finish(detail::FragmentText& text, int32_t c, int32_t s, const std::string& x,
                   const std::string& out) {
  return detail::make_fragment(text.take(), {x, out, "", ""}, c, s);
}

}  // namespace

MilFragment neg_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kNeg);
  return finish(text, c, s, x, out);
}

MilFragment mod_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out) {
  auto text = begin(c, s, x, out);
  text.bind("y", y).lines(kMod);
  return detail::make_fragment(text.take(), {x, out, y, ""}, c, s);
}

MilFragment sinh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kSinh);
  return finish(text, c, s, x, out);
}

MilFragment cosh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kCosh);
  return finish(text, c, s, x, out);
}

MilFragment tan_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kTan);
  return finish(text, c, s, x, out);
}

MilFragment asin_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kArcRatio).lines(kAsinTail);
  return finish(text, c, s, x, out);
}

MilFragment acos_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kAcosHead).lines(kArcRatio).lines(kAcosTail);
  return finish(text, c, s, x, out);
}

MilFragment log_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kLog);
  return finish(text, c, s, x, out);
}

MilFragment rsqrt_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  auto text = begin(c, s, x, out);
  text.lines(kRsqrt);
  return finish(text, c, s, x, out);
}

MilFragment reduce_prod_fragment(int32_t c, int32_t s, const std::string& x,
                                 const std::string& out) {
  detail::check_fragment_shape(c, s);
  detail::check_fragment_shape(1, s);
  detail::FragmentText text(out);
  text.bind("TI", detail::fp16_type(c, s)).bind("TR", detail::fp16_type(1, s)).bind("x", x);
  text.lines(kReduceProd);
  return detail::make_fragment(text.take(), {x, out, "", ""}, 1, s);
}

}  // namespace vorn::mil
