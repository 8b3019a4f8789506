// Scatter and gather through a dense fp16 mask of the output's shape: a static
// mask from a weight file, or for the dynamic gather the second input.
#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"
#include "mil/mil_text.h"

namespace vorn::mil {
namespace {

constexpr const char* kMask = "        {T} {P}m = const()[name=string(\"{P}m\"), val={M}];\n";

// x * (1 - m) + y * m
constexpr const char* kScatter[] = {
    kMask,
    "        fp16 {P}one = const()[name=string(\"{P}one\"), val=fp16(1.0)];\n",
    "        {T} {P}inv = sub(x={P}one, y={P}m)[name=string(\"{P}inv\")];\n",
    "        {T} {P}xb = mul(x={x}, y={P}inv)[name=string(\"{P}xb\")];\n",
    "        {T} {P}uu = mul(x={y}, y={P}m)[name=string(\"{P}uu\")];\n",
    "        {T} {out} = add(x={P}xb, y={P}uu)[name=string(\"{P}out\")];\n",
};

constexpr const char* kGather[] = {
    kMask,
    "        {T} {out} = mul(x={x}, y={P}m)[name=string(\"{P}out\")];\n",
};

constexpr const char* kGather2[] = {
    "        {T} {out} = mul(x={x}, y={y})[name=string(\"{P}out\")];\n",
};

// Checks [1, c, 1, s]; binds {T}, {x} and, with a mask file, {M}.
detail::FragmentText begin(int32_t c, int32_t s, const std::string& x, const std::string& out,
                           const std::string* mask_file) {
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  const std::string type = detail::fp16_type(c, s);
  if (mask_file != nullptr) text.bind("M", weight_reference(type, *mask_file));
  text.bind("T", type).bind("x", x);
  return text;
}

}  // namespace

MilFragment scatter_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                             const std::string& out, const std::string& mask_file) {
  auto text = begin(c, s, x, out, &mask_file);
  text.bind("y", y).lines(kScatter);
  return detail::make_fragment(text.take(), {x, out, y, mask_file}, c, s);
}

MilFragment gather_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out,
                            const std::string& mask_file) {
  auto text = begin(c, s, x, out, &mask_file);
  text.lines(kGather);
  return detail::make_fragment(text.take(), {x, out, "", mask_file}, c, s);
}

MilFragment gather2_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                             const std::string& out) {
  auto text = begin(c, s, x, out, nullptr);
  text.bind("y", y).lines(kGather2);
  return detail::make_fragment(text.take(), {x, out, y, ""}, c, s);
}

}  // namespace vorn::mil
