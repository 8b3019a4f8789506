// Golden text of the scatter and gather fragments.
#include "golden_case.h"

namespace vorn::mil::testing {
namespace {

class ScatterGatherGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ScatterGatherGolden, TextAndRecord) { expect_golden(GetParam()); }

// This is the activation type for 16 channels by 32 positions, matching every generator call
// below.
#define T "tensor<fp16, [1, 16, 1, 32]>"
// The mask is referenced with the activation type itself, blanks after the commas.
#define MASK                                                                                    \
  "        " T " t2_m = const()[name=string(\"t2_m\"), val=" T                                  \
  "(BLOBFILE(path=string(\"@model_path/weights/w2.bin\"), offset=uint64(64)))];\n"
// Scatter is done as arithmetic, base * (1 - m) + updates * m, so a mask element of exactly 0
// keeps t0 and one of exactly 1 takes t1.
#define SCATTER_TEXT                                                                            \
  MASK                                                                                          \
  "        fp16 t2_one = const()[name=string(\"t2_one\"), val=fp16(1.0)];\n"                    \
  "        " T " t2_inv = sub(x=t2_one, y=t2_m)[name=string(\"t2_inv\")];\n"                    \
  "        " T " t2_xb = mul(x=t0, y=t2_inv)[name=string(\"t2_xb\")];\n"                        \
  "        " T " t2_uu = mul(x=t1, y=t2_m)[name=string(\"t2_uu\")];\n"                          \
  "        " T " t2 = add(x=t2_xb, y=t2_uu)[name=string(\"t2_out\")];\n"

// A gather with a static mask is a single mul of x by the mask constant, which zeroes the
// masked-off elements. In the records, the static gather leaves the second input name empty, and
// the dynamic gather leaves the weight file name empty because its mask is the runtime input t1.
const GoldenCase kScatterGatherCases[] = {
    // SCATTER, SCATTER_ND and SCATTER_ALONG_AXIS all lower through this generator.
    {"Scatter", [] { return scatter_fragment(16, 32, "t0", "t1", "t2", "w2.bin"); },
     SCATTER_TEXT, "t0", "t1", "t2", "w2.bin", {1, 16, 1, 32}},
    {"GatherStaticMask", [] { return gather_fragment(16, 32, "t0", "t2", "w2.bin"); },
     MASK "        " T " t2 = mul(x=t0, y=t2_m)[name=string(\"t2_out\")];\n",
     "t0", "", "t2", "w2.bin", {1, 16, 1, 32}},
    {"GatherDynamicMask", [] { return gather2_fragment(16, 32, "t0", "t1", "t2"); },
     "        " T " t2 = mul(x=t0, y=t1)[name=string(\"t2_out\")];\n",
     "t0", "t1", "t2", "", {1, 16, 1, 32}},
};

#undef SCATTER_TEXT
#undef MASK
#undef T

INSTANTIATE_TEST_SUITE_P(Fragments, ScatterGatherGolden, ::testing::ValuesIn(kScatterGatherCases),
                         golden_name);

}  // namespace
}  // namespace vorn::mil::testing
