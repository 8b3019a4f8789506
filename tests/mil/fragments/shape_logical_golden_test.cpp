// Golden text of the shape, select and logical fragments.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

class ShapeLogicalGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ShapeLogicalGolden, TextAndRecord) { expect_golden(GetParam()); }

#define T "tensor<fp16, [1, 16, 1, 32]>"
// This is the bool tensor of the same shape, produced by cast and not_equal.
#define B "tensor<bool, [1, 16, 1, 32]>"
// Casting to bool and back to fp16 turns every nonzero input into 1.0 and zero into 0.0, so mul
// acts as and, maximum as or, and not_equal as xor. Xor then casts back because not_equal yields
// bool.
#define CASTS                                                                                   \
  "        " B " t2_xb = cast(x=t0, dtype=string(\"bool\"))[name=string(\"t2_xb\")];\n"       \
  "        " B " t2_yb = cast(x=t1, dtype=string(\"bool\"))[name=string(\"t2_yb\")];\n"       \
  "        " T " t2_xf = cast(x=t2_xb, dtype=string(\"fp16\"))[name=string(\"t2_xf\")];\n"    \
  "        " T " t2_yf = cast(x=t2_yb, dtype=string(\"fp16\"))[name=string(\"t2_yf\")];\n"

// Shape constants such as [1,32,1,64] print without blanks, unlike activation types. Concat on
// axis 1 gives 32 + 16 = 48 channels. Slices start at zero with unit strides and end at the output
// dims. PixelShuffle (c = 16, s = 16, r = 2) reshapes 32 channels to [1,16,2,16], swaps the last
// two axes and flattens, so input channel 2c + i at position p goes to channel c at position 2p +
// i. In the select case, the b input t9 appears only in the text, and the record keeps t0 and t1.
const GoldenCase kShapeLogicalCases[] = {
    {"Reshape", [] { return reshape_fragment(64, 32, 32, 64, "t1", "t2"); },
     "        tensor<int32, [4]> t2_shape = const()[name=string(\"t2_shape\"), val=tensor<int32, [4]>([1,32,1,64])];\n"
     "        tensor<fp16, [1, 32, 1, 64]> t2 = reshape(shape=t2_shape, x=t1)[name=string(\"t2_rs\")];\n",
     "t1", "", "t2", "", {1, 32, 1, 64}},
    {"ConcatValuesTuple", [] { return concat_fragment(32, 16, 64, "t1", "t2", "t3"); },
     "        int32 t3_ax = const()[name=string(\"t3_ax\"), val=int32(1)];\n"
     "        bool t3_id = const()[name=string(\"t3_id\"), val=bool(false)];\n"
     "        tensor<fp16, [1, 48, 1, 64]> t3 = concat(axis=t3_ax, interleave=t3_id, values=(t1, t2))[name=string(\"t3_cat\")];\n",
     "t1", "t2", "t3", "", {1, 48, 1, 64}},
    {"SliceByIndex", [] { return slice_by_index_fragment(64, 64, 32, 16, "t0", "t1"); },
     "        tensor<int32, [4]> t1_bg = const()[name=string(\"t1_bg\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
     "        tensor<int32, [4]> t1_ed = const()[name=string(\"t1_ed\"), val=tensor<int32, [4]>([1,32,1,16])];\n"
     "        tensor<int32, [4]> t1_st = const()[name=string(\"t1_st\"), val=tensor<int32, [4]>([1,1,1,1])];\n"
     "        tensor<fp16, [1, 32, 1, 16]> t1 = slice_by_index(begin=t1_bg, end=t1_ed, strides=t1_st, x=t0)[name=string(\"t1_sbi\")];\n",
     "t0", "", "t1", "", {1, 32, 1, 16}},
    {"SliceByIndexWholeInput", [] { return slice_by_index_fragment(48, 32, 48, 32, "t0", "t1"); },
     "        tensor<int32, [4]> t1_bg = const()[name=string(\"t1_bg\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
     "        tensor<int32, [4]> t1_ed = const()[name=string(\"t1_ed\"), val=tensor<int32, [4]>([1,48,1,32])];\n"
     "        tensor<int32, [4]> t1_st = const()[name=string(\"t1_st\"), val=tensor<int32, [4]>([1,1,1,1])];\n"
     "        tensor<fp16, [1, 48, 1, 32]> t1 = slice_by_index(begin=t1_bg, end=t1_ed, strides=t1_st, x=t0)[name=string(\"t1_sbi\")];\n",
     "t0", "", "t1", "", {1, 48, 1, 32}},
    {"PixelShuffle", [] { return pixel_shuffle_fragment(16, 16, 2, "t0", "t1"); },
     "        tensor<int32, [4]> t1_sh1 = const()[name=string(\"t1_sh1\"), val=tensor<int32, [4]>([1,16,2,16])];\n"
     "        tensor<fp16, [1, 16, 2, 16]> t1_r1 = reshape(shape=t1_sh1, x=t0)[name=string(\"t1_r1\")];\n"
     "        tensor<int32, [4]> t1_pm = const()[name=string(\"t1_pm\"), val=tensor<int32, [4]>([0,1,3,2])];\n"
     "        tensor<fp16, [1, 16, 16, 2]> t1_tr = transpose(perm=t1_pm, x=t1_r1)[name=string(\"t1_tr\")];\n"
     "        tensor<int32, [4]> t1_sh2 = const()[name=string(\"t1_sh2\"), val=tensor<int32, [4]>([1,16,1,32])];\n"
     "        tensor<fp16, [1, 16, 1, 32]> t1 = reshape(shape=t1_sh2, x=t1_tr)[name=string(\"t1_ps\")];\n",
     "t0", "", "t1", "", {1, 16, 1, 32}},
    {"SelectRecordsConditionAndA", [] { return select_fragment(16, 32, "t0", "t1", "t9", "t2"); },
     "        " B " t2_cb = cast(x=t0, dtype=string(\"bool\"))[name=string(\"t2_cb\")];\n"
     "        " T " t2 = select(cond=t2_cb, a=t1, b=t9)[name=string(\"t2_sel\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"LogicalAnd", [] { return logical_and_fragment(16, 32, "t0", "t1", "t2"); },
     CASTS "        " T " t2 = mul(x=t2_xf, y=t2_yf)[name=string(\"t2_and\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"LogicalOrUsesMaximum", [] { return logical_or_fragment(16, 32, "t0", "t1", "t2"); },
     CASTS "        " T " t2 = maximum(x=t2_xf, y=t2_yf)[name=string(\"t2_or\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
    {"LogicalXorCastsBack", [] { return logical_xor_fragment(16, 32, "t0", "t1", "t2"); },
     CASTS
     "        " B " t2_zb = not_equal(x=t2_xf, y=t2_yf)[name=string(\"t2_zb\")];\n"
     "        " T " t2 = cast(x=t2_zb, dtype=string(\"fp16\"))[name=string(\"t2_xor\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
};

#undef CASTS
#undef T
#undef B

INSTANTIATE_TEST_SUITE_P(Fragments, ShapeLogicalGolden, ::testing::ValuesIn(kShapeLogicalCases),
                         golden_name);

}  // namespace
}  // namespace vorn::mil::testing
