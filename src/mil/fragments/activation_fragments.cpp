// Activations composed from elementary MIL operations with fixed fp16
// constants. HARDSWISH and ELU carry alignment blanks that are part of the text.
#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

// Computes 0.5 * x * (1 + tanh(0.7979 * (x + 0.044715 * x^3))) one product or sum per statement.
// Only the last statement assigns {out}; every intermediate carries the {P} prefix.
constexpr const char* kGelu[] = {
    "        {T} {P}x2 = mul(x={x}, y={x})[name=string(\"{P}x2\")];\n",
    "        {T} {P}x3 = mul(x={P}x2, y={x})[name=string(\"{P}x3\")];\n",
    "        fp16 {P}c1 = const()[name=string(\"{P}c1\"), val=fp16(0.044715)];\n",
    "        {T} {P}cx3 = mul(x={P}x3, y={P}c1)[name=string(\"{P}cx3\")];\n",
    "        {T} {P}inn = add(x={x}, y={P}cx3)[name=string(\"{P}inn\")];\n",
    "        fp16 {P}c2 = const()[name=string(\"{P}c2\"), val=fp16(0.7979)];\n",
    "        {T} {P}sc = mul(x={P}inn, y={P}c2)[name=string(\"{P}sc\")];\n",
    "        {T} {P}th = tanh(x={P}sc)[name=string(\"{P}th\")];\n",
    "        fp16 {P}one = const()[name=string(\"{P}one\"), val=fp16(1.0)];\n",
    "        {T} {P}onep = add(x={P}th, y={P}one)[name=string(\"{P}onep\")];\n",
    "        fp16 {P}half = const()[name=string(\"{P}half\"), val=fp16(0.5)];\n",
    "        {T} {P}hx = mul(x={x}, y={P}half)[name=string(\"{P}hx\")];\n",
    "        {T} {out} = mul(x={P}hx, y={P}onep)[name=string(\"{P}gelu\")];\n",
};

// x * sigmoid(x), with the sigmoid held in a prefixed intermediate.
constexpr const char* kSilu[] = {
    "        {T} {P}sig = sigmoid(x={x})[name=string(\"{P}sig\")];\n",
    "        {T} {out} = mul(x={x}, y={P}sig)[name=string(\"{P}silu\")];\n",
};

// Axis 1 of [1, C, 1, S] is the channel axis, so each position's C values are normalized together.
constexpr const char* kSoftmax[] = {
    "        int32 {P}sax = const()[name=string(\"{P}sax\"), val=int32(1)];\n",
    "        {T} {out} = softmax(axis={P}sax, x={x})[name=string(\"{P}sm\")];\n",
};

// x * min(max(x + 3, 0), 6) / 6, with x raised to -3 first so that x <= -3
// (and -inf) gives 0. The clamp is not relu(x + 3) - relu(x - 3): that
// difference cancels in fp16 once x + 3 rounds (x = 30000 gave 0), and
// dividing by 6 rather than multiplying by a rounded 1/6 keeps x >= 3 exact.
constexpr const char* kHardswish[] = {
    "        fp16 {P}c3   = const()[name=string(\"{P}c3\"),   val=fp16(3.0)];\n",
    "        fp16 {P}c6   = const()[name=string(\"{P}c6\"),   val=fp16(6.0)];\n",
    "        fp16 {P}zero = const()[name=string(\"{P}zero\"), val=fp16(0.0)];\n",
    "        fp16 {P}cm3  = const()[name=string(\"{P}cm3\"),  val=fp16(-3.0)];\n",
    "        {T} {P}sh  = add(x={x}, y={P}c3)[name=string(\"{P}sh\")];\n",
    "        {T} {P}r1  = maximum(x={P}sh, y={P}zero)[name=string(\"{P}r1\")];\n",
    "        {T} {P}cl  = minimum(x={P}r1, y={P}c6)[name=string(\"{P}cl\")];\n",
    "        {T} {P}sc  = real_div(x={P}cl, y={P}c6)[name=string(\"{P}sc\")];\n",
    "        {T} {P}lo  = maximum(x={x}, y={P}cm3)[name=string(\"{P}lo\")];\n",
    "        {T} {out} = mul(x={P}lo, y={P}sc)[name=string(\"{P}hsw\")];\n",
};

// Negative inputs are scaled by the fixed slope 0.01; this generator takes no alpha argument.
constexpr const char* kLeakyRelu[] = {
    "        fp16 {P}alpha = const()[name=string(\"{P}alpha\"), val=fp16(0.01)];\n",
    "        {T} {out} = leaky_relu(alpha={P}alpha, x={x})[name=string(\"{P}lrelu\")];\n",
};

// MIL's elu rather than exp(x) - 1, which cancels in fp16 for small
// negative x (elu(-6e-5) gave 0).
constexpr const char* kElu[] = {
    "        fp16 {P}one  = const()[name=string(\"{P}one\"),  val=fp16(1.0)];\n",
    "        {T} {out} = elu(alpha={P}one, x={x})[name=string(\"{P}elu\")];\n",
};

// Shared path of every activation here. The table must use only T, x, P and out, because line
// throws std::logic_error on any other placeholder. Each activation keeps the input's shape, so
// the one type T serves every statement.
template <size_t N>
MilFragment activation(const char* const (&lines)[N], int32_t c, int32_t s, const std::string& x,
                       const std::string& out) {
  // Runs before any text is built, so a bad c or s throws std::invalid_argument and no partial
  // fragment is returned.
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("x", x);
  text.lines(lines);
  // There is no second input and no weight file, and the output shape [1, c, 1, s] is the input's.
  return detail::make_fragment(text.take(), {x, out, "", ""}, c, s);
}

}  // namespace

MilFragment gelu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return activation(kGelu, c, s, x, out);
}
MilFragment silu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return activation(kSilu, c, s, x, out);
}
MilFragment softmax_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return activation(kSoftmax, c, s, x, out);
}
// The table divides by 6 and clamps in the order its comment gives.
MilFragment hardswish_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return activation(kHardswish, c, s, x, out);
}
MilFragment leaky_relu_fragment(int32_t c, int32_t s, const std::string& x,
                                const std::string& out) {
  return activation(kLeakyRelu, c, s, x, out);
}
// alpha is fixed at 1.0 inside kElu.
MilFragment elu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return activation(kElu, c, s, x, out);
}

}  // namespace vorn::mil
