// Reshape, concat, slice and the one-dimensional pixel shuffle: operations
// that move elements without computing on them.
#include <stdexcept>

#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

// Only the target shape is written into the text. reshape_fragment has already checked that the
// element counts agree.
constexpr const char* kReshape[] = {
    "        tensor<int32, [4]> {P}shape = const()[name=string(\"{P}shape\"), val=tensor<int32, [4]>([1,{Cout},1,{Sout}])];\n",
    "        {T} {out} = reshape(shape={P}shape, x={x})[name=string(\"{P}rs\")];\n",
};

// Joins along axis 1 without interleaving, so x's channels come first and y's follow; both inputs
// must share the same S.
constexpr const char* kConcat[] = {
    "        int32 {P}ax = const()[name=string(\"{P}ax\"), val=int32(1)];\n",
    "        bool {P}id = const()[name=string(\"{P}id\"), val=bool(false)];\n",
    "        {T} {out} = concat(axis={P}ax, interleave={P}id, values=({x}, {y}))[name=string(\"{P}cat\")];\n",
};

// Begin is all zeros with stride 1, so the leading channels and positions are kept. For example,
// [1,8,1,32] sliced to Cout 4 and Sout 16 keeps channels 0..3 and positions 0..15.
constexpr const char* kSliceByIndex[] = {
    "        tensor<int32, [4]> {P}bg = const()[name=string(\"{P}bg\"), val=tensor<int32, [4]>([0,0,0,0])];\n",
    "        tensor<int32, [4]> {P}ed = const()[name=string(\"{P}ed\"), val=tensor<int32, [4]>([1,{Cout},1,{Sout}])];\n",
    "        tensor<int32, [4]> {P}st = const()[name=string(\"{P}st\"), val=tensor<int32, [4]>([1,1,1,1])];\n",
    "        {T} {out} = slice_by_index(begin={P}bg, end={P}ed, strides={P}st, x={x})[name=string(\"{P}sbi\")];\n",
};

// Input [1,C*r,1,S] becomes [1,C,r,S] and then [1,C,S,r] before flattening. So input channel c*r+j
// at position p lands at output position p*r+j of channel c. With C=2, r=2, S=3, input channel 3
// at position 2 goes to channel 1, position 5.
constexpr const char* kPixelShuffle[] = {
    "        tensor<int32, [4]> {P}sh1 = const()[name=string(\"{P}sh1\"), val=tensor<int32, [4]>([1,{C},{r},{S}])];\n",
    "        tensor<fp16, [1, {C}, {r}, {S}]> {P}r1 = reshape(shape={P}sh1, x={x})[name=string(\"{P}r1\")];\n",
    "        tensor<int32, [4]> {P}pm = const()[name=string(\"{P}pm\"), val=tensor<int32, [4]>([0,1,3,2])];\n",
    "        tensor<fp16, [1, {C}, {S}, {r}]> {P}tr = transpose(perm={P}pm, x={P}r1)[name=string(\"{P}tr\")];\n",
    "        tensor<int32, [4]> {P}sh2 = const()[name=string(\"{P}sh2\"), val=tensor<int32, [4]>([1,{C},1,{Sr}])];\n",
    "        {T} {out} = reshape(shape={P}sh2, x={P}tr)[name=string(\"{P}ps\")];\n",
};

}  // namespace

MilFragment reshape_fragment(int32_t cin, int32_t sin, int32_t cout, int32_t sout,
                             const std::string& x, const std::string& out) {
  detail::check_fragment_shape(cin, sin);
  detail::check_fragment_shape(cout, sout);
  // Products are taken in 64 bits so large extents cannot wrap before they are compared. For
  // example, 8*32 and 16*16 both give 256 and pass.
  if (int64_t{cin} * sin != int64_t{cout} * sout)
    throw std::invalid_argument(
        "reshape_fragment: input and output must have identical element counts");
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(cout, sout)).bind("x", x);
  text.bind("Cout", std::to_string(cout)).bind("Sout", std::to_string(sout));
  text.lines(kReshape);
  return detail::make_fragment(text.take(), {x, out, "", ""}, cout, sout);
}

MilFragment concat_fragment(int32_t c0, int32_t c1, int32_t s, const std::string& x,
                            const std::string& y, const std::string& out) {
  // The channel sum is formed in 64 bits, so two large counts cannot wrap before the shape check
  // sees them.
  const int64_t c = int64_t{c0} + c1;
  detail::check_fragment_shape(c, s);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("x", x).bind("y", y);
  text.lines(kConcat);
  return detail::make_fragment(text.take(), {x, out, y, ""}, c, s);
}

MilFragment slice_by_index_fragment(int32_t cin, int32_t sin, int32_t cout, int32_t sout,
                                    const std::string& x, const std::string& out) {
  detail::check_fragment_shape(cout, sout);
  // Only the output extents go through check_fragment_shape. The input extents are used solely as
  // upper bounds here.
  if (cout > cin || sout > sin)
    throw std::invalid_argument("slice_by_index_fragment: output shape must be <= input shape");
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(cout, sout)).bind("x", x);
  text.bind("Cout", std::to_string(cout)).bind("Sout", std::to_string(sout));
  text.lines(kSliceByIndex);
  return detail::make_fragment(text.take(), {x, out, "", ""}, cout, sout);
}

MilFragment pixel_shuffle_fragment(int32_t c, int32_t s, int32_t upscale_factor,
                                   const std::string& x, const std::string& out) {
  if (upscale_factor < 1)
    throw std::invalid_argument("pixel_shuffle_fragment: upscale_factor must be > 0");
  // Widening r makes c*r and s*r 64-bit products. Both the input shape [1,c*r,1,s] and the output
  // shape [1,c,1,s*r] are then checked.
  const int64_t r = upscale_factor;
  detail::check_fragment_shape(c * r, s);
  detail::check_fragment_shape(c, s * r);
  detail::FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s * r)).bind("x", x);
  text.bind("C", std::to_string(c)).bind("S", std::to_string(s)).bind("r", std::to_string(r));
  text.bind("Sr", std::to_string(s * r));
  text.lines(kPixelShuffle);
  return detail::make_fragment(text.take(), {x, out, "", ""}, c, s * r);
}

}  // namespace vorn::mil
