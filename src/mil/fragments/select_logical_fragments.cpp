// SELECT and the logical operations on fp16 truth values (zero is false,
// anything else true), both by casting through bool.
#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

// Any nonzero condition, negative values included, makes the cast true and picks a; only zero
// picks b.
constexpr const char* kSelect[] = {
    "        {B} {P}cb = cast(x={cond}, dtype=string(\"bool\"))[name=string(\"{P}cb\")];\n",
    "        {T} {out} = select(cond={P}cb, a={a}, b={b})[name=string(\"{P}sel\")];\n",
};

// Both inputs become 0.0 or 1.0.
constexpr const char* kTruthValues[] = {
    "        {B} {P}xb = cast(x={x}, dtype=string(\"bool\"))[name=string(\"{P}xb\")];\n",
    "        {B} {P}yb = cast(x={y}, dtype=string(\"bool\"))[name=string(\"{P}yb\")];\n",
    "        {T} {P}xf = cast(x={P}xb, dtype=string(\"fp16\"))[name=string(\"{P}xf\")];\n",
    "        {T} {P}yf = cast(x={P}yb, dtype=string(\"fp16\"))[name=string(\"{P}yf\")];\n",
};
// Both operands are already 0.0 or 1.0, so the product is 1.0 only when both are true.
constexpr const char* kAnd[] = {
    "        {T} {out} = mul(x={P}xf, y={P}yf)[name=string(\"{P}and\")];\n",
};
// With 0.0/1.0 operands, the maximum is 1.0 as soon as either one is true.
constexpr const char* kOr[] = {
    "        {T} {out} = maximum(x={P}xf, y={P}yf)[name=string(\"{P}or\")];\n",
};
// Comparing the normalized values matters here: raw inputs 2.0 and 3.0 are both true, yet
// not_equal on them would report a difference.
constexpr const char* kXor[] = {
    "        {B} {P}zb = not_equal(x={P}xf, y={P}yf)[name=string(\"{P}zb\")];\n",
    "        {T} {out} = cast(x={P}zb, dtype=string(\"fp16\"))[name=string(\"{P}xor\")];\n",
};

// Always emits kTruthValues before the tail, because every tail reads the {P}xf and {P}yf that
// kTruthValues declares. x is recorded as the input, y as input2, and there is no weight file.
template <size_t N>
MilFragment logical(const char* const (&tail)[N], int32_t c, int32_t s, const std::string& x,
                    const std::string& y, const std::string& out) {
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("B", detail::bool_type(c, s));
  text.bind("x", x).bind("y", y);
  text.lines(kTruthValues).lines(tail);
  return detail::make_fragment(text.take(), {x, out, y, ""}, c, s);
}

}  // namespace

MilFragment select_fragment(int32_t c, int32_t s, const std::string& cond, const std::string& a,
                            const std::string& b, const std::string& out) {
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("B", detail::bool_type(c, s));
  text.bind("cond", cond).bind("a", a).bind("b", b);
  text.lines(kSelect);
  // cond is recorded as the input and a as input2. b appears in the text but not among the
  // fragment's recorded names.
  return detail::make_fragment(text.take(), {cond, out, a, ""}, c, s);
}

MilFragment logical_and_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                 const std::string& out) {
  return logical(kAnd, c, s, x, y, out);
}
MilFragment logical_or_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                const std::string& out) {
  return logical(kOr, c, s, x, y, out);
}
MilFragment logical_xor_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                                 const std::string& out) {
  return logical(kXor, c, s, x, y, out);
}

}  // namespace vorn::mil
