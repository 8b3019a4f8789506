// One-input and two-input operations that map to one MIL operation, the
// transpose, and the 1x1 convolution that implements MATMUL.
#include "mil/fragments/fragment_text.h"
#include "mil/fragments/fragments.h"
#include "mil/mil_text.h"

namespace vorn::mil {
namespace {

using detail::check_fragment_shape;
using detail::FragmentText;
using detail::make_fragment;

// One table row per single-operation generator: unary and binary place both strings into the same
// statement template.
struct ElementwiseRow {
  const char* op;    // the MIL operation
  const char* word;  // the statement's name attribute after the prefix
};

constexpr ElementwiseRow kSqrt{"sqrt", "sqrt"};
constexpr ElementwiseRow kRelu{"relu", "relu"};
constexpr ElementwiseRow kTanh{"tanh", "tanh"};
// The op and the word differ here. Out "y" gives the statement name "y_sig", not "y_sigmoid".
constexpr ElementwiseRow kSigmoid{"sigmoid", "sig"};
// Both pooling rows emit identity, so the output equals the input in value and shape; only the
// word records which pool was lowered.
constexpr ElementwiseRow kAvgPool{"identity", "avg_pool_lowered"};
constexpr ElementwiseRow kMaxPool{"identity", "max_pool_lowered"};
constexpr ElementwiseRow kAdd{"add", "add"};
constexpr ElementwiseRow kMul{"mul", "mul"};
constexpr ElementwiseRow kSub{"sub", "sub"};
constexpr ElementwiseRow kRealDiv{"real_div", "rdiv"};

constexpr const char* kUnaryLine = "        {T} {out} = {op}(x={x})[name=string(\"{P}{word}\")];\n";
constexpr const char* kBinaryLine =
    "        {T} {out} = {op}(x={x}, y={y})[name=string(\"{P}{word}\")];\n";

// Example: relu with c = 4, s = 8, x "a" and out "r" yields one statement that assigns r =
// relu(x=a), named "r_relu" and typed as fp16 [1, 4, 1, 8].
MilFragment unary(const ElementwiseRow& row, int32_t c, int32_t s, const std::string& x,
                  const std::string& out) {
  check_fragment_shape(c, s);
  FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("x", x).bind("op", row.op).bind("word", row.word);
  text.line(kUnaryLine);
  return make_fragment(text.take(), {x, out, "", ""}, c, s);
}

// Both inputs and the output share the one type T of [1, c, 1, s]; no broadcasting shape is
// written.
MilFragment binary(const ElementwiseRow& row, int32_t c, int32_t s, const std::string& x,
                   const std::string& y, const std::string& out) {
  check_fragment_shape(c, s);
  FragmentText text(out);
  text.bind("T", detail::fp16_type(c, s)).bind("x", x).bind("y", y);
  text.bind("op", row.op).bind("word", row.word);
  text.line(kBinaryLine);
  // y is recorded as input2, the slot that one-input generators leave empty.
  return make_fragment(text.take(), {x, out, y, ""}, c, s);
}

// The permutation swaps axes 1 and 3, turning [1, c, 1, s] into [1, s, 1, c]; axes 0 and 2 stay in
// place.
constexpr const char* kTranspose[] = {
    "        tensor<int32, [4]> {P}perm = const()[name=string(\"{P}perm\"), val=tensor<int32, [4]>([0,3,2,1])];\n",
    "        {T} {out} = transpose(perm={P}perm, x={x})[name=string(\"{P}tr\")];\n",
};

// Valid padding with all pads 0, strides and dilations 1 and one group: with a [cout, cin, 1, 1]
// weight, each output channel at each position is a weighted sum of the cin input channels there.
constexpr const char* kConv[] = {
    "        string {P}pt = const()[name=string(\"{P}pt\"), val=string(\"valid\")];\n",
    "        tensor<int32, [2]> {P}st = const()[name=string(\"{P}st\"), val=tensor<int32, [2]>([1,1])];\n",
    "        tensor<int32, [4]> {P}pd = const()[name=string(\"{P}pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n",
    "        tensor<int32, [2]> {P}dl = const()[name=string(\"{P}dl\"), val=tensor<int32, [2]>([1,1])];\n",
    "        int32 {P}gr = const()[name=string(\"{P}gr\"), val=int32(1)];\n",
    "        {WT} {P}W = const()[name=string(\"{P}W\"), val={W}];\n",
    "        {T} {out} = conv(dilations={P}dl, groups={P}gr, pad={P}pd, pad_type={P}pt, strides={P}st, weight={P}W, x={x})[name=string(\"{P}conv\")];\n",
};

}  // namespace

MilFragment sqrt_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kSqrt, c, s, x, out);
}
MilFragment relu_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kRelu, c, s, x, out);
}
MilFragment tanh_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kTanh, c, s, x, out);
}
MilFragment sigmoid_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kSigmoid, c, s, x, out);
}
MilFragment avg_pool_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kAvgPool, c, s, x, out);
}
MilFragment max_pool_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  return unary(kMaxPool, c, s, x, out);
}

MilFragment add_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out) {
  return binary(kAdd, c, s, x, y, out);
}
MilFragment mul_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                         const std::string& out) {
  return binary(kMul, c, s, x, y, out);
}
MilFragment subtract_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                              const std::string& out) {
  return binary(kSub, c, s, x, y, out);
}
MilFragment real_div_fragment(int32_t c, int32_t s, const std::string& x, const std::string& y,
                              const std::string& out) {
  return binary(kRealDiv, c, s, x, y, out);
}

MilFragment transpose_fragment(int32_t c, int32_t s, const std::string& x, const std::string& out) {
  check_fragment_shape(c, s);
  // The output [1, s, 1, c] must pass the same check as the input, so both orders are tested
  // before any text is built.
  check_fragment_shape(s, c);
  FragmentText text(out);
  // T is the output type with the dimensions swapped, and the result shape below is (s, c) to
  // match.
  text.bind("T", detail::fp16_type(s, c)).bind("x", x);
  text.lines(kTranspose);
  return make_fragment(text.take(), {x, out, "", ""}, s, c);
}

MilFragment conv_fragment(int32_t cin, int32_t cout, int32_t s, const std::string& x,
                          const std::string& out, const std::string& weight_file) {
  // The input [1, cin, 1, s] and the output [1, cout, 1, s] are both checked; s is shared because
  // a 1x1 convolution keeps positions.
  check_fragment_shape(cin, s);
  check_fragment_shape(cout, s);
  FragmentText text(out);
  text.bind("T", detail::fp16_type(cout, s)).bind("x", x);
  // Example: cin = 3 and cout = 5 give "tensor<fp16, [5,3,1,1]>", output channels first.
  text.bind("WT", "tensor<fp16, [" + std::to_string(cout) + "," + std::to_string(cin) + ",1,1]>");
  // The weight value text is built by weight_reference from the same dimensions and file name.
  text.bind("W", weight_reference(cout, cin, 1, 1, weight_file, 64));
  text.lines(kConv);
  // weight_file goes into the fragment's names so the caller can see which file the text
  // references.
  return make_fragment(text.take(), {x, out, "", weight_file}, cout, s);
}

}  // namespace vorn::mil
