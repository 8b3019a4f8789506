// Fragments that move or choose elements: every output element must be
// exactly the input element the operation places there.
#include <cmath>

#include "mil/fragments/fragments.h"
#include "numeric_support.h"

namespace vorn::mil::testing {
namespace {

// Distinct, exactly representable values: -offset, -offset + 1, ...
std::vector<float> distinct(size_t count, float offset) {
  // Values run from -offset up to count - 1 - offset in steps of one; for example, count 3 and
  // offset 1 give -1, 0, 1. Every test here keeps them within [-2048, 2048], where fp16 holds each
  // integer exactly, so the kExact comparisons fail only when an element lands in the wrong place.
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) - offset;
  return values;
}

TEST(PlacementNumeric, ReshapeKeepsRowMajorOrder) {
  // These are 2048 values, -1024 through 1023. The 64 x 32 to 32 x 64 reshape keeps the flat
  // order, so the input itself is the reference.
  const std::vector<float> x = distinct(64 * 32, 1024);
  const std::vector<float> got =
      run_fragment(reshape_fragment(64, 32, 32, 64, "t0", "t1"), {{"t0", 64, 32, x}});
  expect_close(got, widen(x), kExact, "reshape");
}

TEST(PlacementNumeric, TransposeSwapsChannelsAndPositions) {
  const int32_t c = 16, s = 32;
  const std::vector<float> x = distinct(c * s, 256);
  const std::vector<float> got =
      run_fragment(transpose_fragment(c, s, "t0", "t1"), {{"t0", c, s, x}});
  std::vector<double> reference(x.size());
  // Channel ch, position p of the c x s input goes to channel p, position ch of the s x c output,
  // which is flat index p * c + ch. For example, x[32] (channel 1, position 0) belongs at
  // reference[1].
  for (int32_t ch = 0; ch < c; ++ch)
    for (int32_t p = 0; p < s; ++p) reference[p * c + ch] = x[ch * s + p];
  expect_close(got, reference, kExact, "transpose");
}

TEST(PlacementNumeric, ConcatPutsFirstInputFirst) {
  const int32_t c0 = 3, c1 = 5, s = 16;
  const std::vector<float> x = distinct(c0 * s, 0);
  // An offset of 500 gives y the values -500..-421, disjoint from x's 0..47, so swapped inputs
  // cannot pass.
  const std::vector<float> y = distinct(c1 * s, 500);
  const std::vector<float> got = run_fragment(concat_fragment(c0, c1, s, "t0", "t1", "t2"),
                                              {{"t0", c0, s, x}, {"t1", c1, s, y}});
  // In channel-major layout, concatenating along channels is the same as appending y's flat data
  // after x's.
  std::vector<double> reference = widen(x);
  reference.insert(reference.end(), y.begin(), y.end());
  expect_close(got, reference, kExact, "concat");
}

TEST(PlacementNumeric, SliceKeepsLeadingChannelsAndPositions) {
  const int32_t cin = 8, sin = 48, cout = 5, sout = 32;
  const std::vector<float> x = distinct(cin * sin, 100);
  const std::vector<float> got = run_fragment(
      slice_by_index_fragment(cin, sin, cout, sout, "t0", "t1"), {{"t0", cin, sin, x}});
  std::vector<double> reference;
  // Reading keeps the input's row stride sin = 48, so output channel 1 starts at x[48], not x[32],
  // and positions 32..47 of each channel are skipped.
  for (int32_t ch = 0; ch < cout; ++ch)
    for (int32_t p = 0; p < sout; ++p) reference.push_back(x[ch * sin + p]);
  expect_close(got, reference, kExact, "slice_by_index");
}

// Input channel c*r + i at position s lands in output channel c at position s*r + i.
TEST(PlacementNumeric, PixelShuffleMovesChannelGroupsIntoPositions) {
  const int32_t c = 3, s = 16;
  // r = 1 leaves the data unchanged, while r = 2 and r = 4 check the interleaving. With r = 2,
  // x[16] (channel 1, position 0) is input channel 0*2 + 1, so it lands at reference[1].
  for (int32_t r : {1, 2, 4}) {
    const std::vector<float> x = distinct(static_cast<size_t>(c) * r * s, 50);
    const std::vector<float> got =
        run_fragment(pixel_shuffle_fragment(c, s, r, "t0", "t1"), {{"t0", c * r, s, x}});
    std::vector<double> reference(x.size());
    for (int32_t ch = 0; ch < c; ++ch)
      for (int32_t i = 0; i < r; ++i)
        for (int32_t p = 0; p < s; ++p)
          reference[ch * (s * r) + p * r + i] = x[(ch * r + i) * s + p];
    expect_close(got, reference, kExact, "pixel_shuffle r=" + std::to_string(r));
  }
}

// Truth values that are not 0 or 1: negative, tiny, subnormal, the largest
// fp16, and a negative zero that must count as false.
const float kTruthValues[] = {-2.5f, 0.0f, 0.001f, 3.0f, -0.0f, 65504.0f, 6e-8f, -1.0f};

// kTruthValues[pick(i)] for every element, rounded to fp16.
template <class Pick>
std::vector<float> truth_values(size_t count, Pick pick) {
  std::vector<float> out(count);
  // The modulo wraps any pick index onto the eight entries. Rounding to fp16 first means the
  // reference tests each condition against the same value the engine receives.
  for (size_t i = 0; i < count; ++i) out[i] = round_to_fp16(kTruthValues[pick(i) % 8]);
  return out;
}

TEST(SelectNumeric, NonZeroConditionChoosesA) {
  const int32_t c = 4, s = 16;
  const std::vector<float> cond = truth_values(c * s, [](size_t i) { return i; });
  const std::vector<float> a = distinct(c * s, 0);
  const std::vector<float> b = distinct(c * s, 1000);
  const std::vector<float> got =
      run_fragment(select_fragment(c, s, "t0", "t1", "t2", "t3"),
                   {{"t0", c, s, cond}, {"t1", c, s, a}, {"t2", c, s, b}});
  std::vector<double> reference;
  // -0.0f != 0.0f is false, so the negative zero selects b, and the engine must do the same.
  for (size_t i = 0; i < cond.size(); ++i) reference.push_back(cond[i] != 0.0f ? a[i] : b[i]);
  expect_close(got, reference, kExact, "select");
}

TEST(LogicalNumeric, NonBinaryInputsGiveZeroOrOne) {
  const int32_t c = 8, s = 16;
  // Every pair of truth values occurs.
  const std::vector<float> x = truth_values(c * s, [](size_t i) { return i; });
  // x takes entry i % 8 and y takes entry (i / 8) % 8, so the first 64 elements form all 64 pairs;
  // for example, element 10 pairs kTruthValues[2] with kTruthValues[1].
  const std::vector<float> y = truth_values(c * s, [](size_t i) { return i / 8; });
  // Each row pairs a fragment generator with the bool function it must compute. All three
  // generators share one signature, so one loop runs them all.
  const struct {
    const char* name;
    MilFragment (*generate)(int32_t, int32_t, const std::string&, const std::string&,
                            const std::string&);
    bool (*truth)(bool, bool);
  } ops[] = {
      {"logical_and", logical_and_fragment, [](bool p, bool q) { return p && q; }},
      {"logical_or", logical_or_fragment, [](bool p, bool q) { return p || q; }},
      {"logical_xor", logical_xor_fragment, [](bool p, bool q) { return p != q; }},
  };
  for (const auto& op : ops) {
    const std::vector<float> got =
        run_fragment(op.generate(c, s, "t0", "t1", "t2"), {{"t0", c, s, x}, {"t1", c, s, y}});
    std::vector<double> reference;
    for (size_t i = 0; i < x.size(); ++i)
      reference.push_back(op.truth(x[i] != 0.0f, y[i] != 0.0f) ? 1.0 : 0.0);
    expect_close(got, reference, kExact, op.name);
  }
}

// Mask 1 takes the update (scatter) or keeps the value (gather); mask 0 keeps
// the base (scatter) or gives zero (gather).
std::vector<float> mask_pattern(size_t count) {
  std::vector<float> mask(count);
  // Indices 0, 2, 3, 6, 9, 12 ... are 1 (multiples of 3, plus indices that are 2 mod 7), giving an
  // irregular but fixed mix of exact 0s and 1s.
  for (size_t i = 0; i < count; ++i) mask[i] = (i % 3 == 0 || i % 7 == 2) ? 1.0f : 0.0f;
  return mask;
}

TEST(ScatterGatherNumeric, StaticMaskScatter) {
  const int32_t c = 6, s = 32;
  const std::vector<float> base = distinct(c * s, 100);
  // An offset of -500 makes the updates 500..691, disjoint from the base's -100..91, so each
  // output element shows which source it came from.
  const std::vector<float> updates = distinct(c * s, -500);
  const std::vector<float> mask = mask_pattern(c * s);
  const std::vector<float> got =
      run_fragment(scatter_fragment(c, s, "t0", "t1", "t2", "w2.bin"),
                   {{"t0", c, s, base}, {"t1", c, s, updates}}, {{"w2.bin", mask}});
  std::vector<double> reference;
  for (size_t i = 0; i < mask.size(); ++i) reference.push_back(mask[i] != 0 ? updates[i] : base[i]);
  expect_close(got, reference, kExact, "scatter");
}

TEST(ScatterGatherNumeric, StaticMaskGather) {
  const int32_t c = 6, s = 32;
  const std::vector<float> x = distinct(c * s, 100);
  const std::vector<float> mask = mask_pattern(c * s);
  // Here the mask is weight file w1.bin; masked-off elements must come out as zero.
  const std::vector<float> got = run_fragment(gather_fragment(c, s, "t0", "t1", "w1.bin"),
                                              {{"t0", c, s, x}}, {{"w1.bin", mask}});
  std::vector<double> reference;
  for (size_t i = 0; i < mask.size(); ++i) reference.push_back(mask[i] != 0 ? x[i] : 0.0);
  expect_close(got, reference, kExact, "gather");
}

TEST(ScatterGatherNumeric, DynamicMaskGather) {
  const int32_t c = 6, s = 32;
  const std::vector<float> x = distinct(c * s, 100);
  const std::vector<float> mask = mask_pattern(c * s);
  // The mask arrives as a second runtime input, t1, instead of as a weight file, and the expected
  // result is the same as with the static mask.
  const std::vector<float> got = run_fragment(gather2_fragment(c, s, "t0", "t1", "t2"),
                                              {{"t0", c, s, x}, {"t1", c, s, mask}});
  std::vector<double> reference;
  for (size_t i = 0; i < mask.size(); ++i) reference.push_back(mask[i] != 0 ? x[i] : 0.0);
  expect_close(got, reference, kExact, "gather2");
}

}  // namespace
}  // namespace vorn::mil::testing
