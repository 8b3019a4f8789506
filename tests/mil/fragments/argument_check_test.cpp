// Argument checks of the fragment generators: exact messages, and which check
// runs first when several would fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "mil/fragments/fragments.h"

namespace vorn::mil {
namespace {

// Each expected message is one of these prefixes followed by the offending value in decimal. The
// text must match the generators' text byte for byte, including the trailing space.
const std::string kSMultiple = "ANE: S must be > 0 and multiple of 16, got ";
// The prefix holds the Unicode less-or-equal sign, so the comparison depends on the generator
// emitting the same UTF-8 bytes. The limit is inclusive, as gelu_fragment(16384, 65536) in
// AcceptedEdges shows.
const std::string kSMax = "ANE: S must be \u2264 65536, got ";
// The channel range is inclusive at both ends: 0 and 16385 are refused, and 16384 is accepted.
const std::string kC = "ANE: C must be in [1, 16384], got ";

// Runs the generator and returns the text of the std::invalid_argument it throws. Any other
// exception type escapes and fails the test. A normal return yields a sentinel that equals no
// expected message, so EXPECT_EQ prints it.
std::string thrown_message(const std::function<MilFragment()>& generate) {
  try {
    generate();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(no invalid_argument thrown)";
}

// Three sample points. The count argument passed beside this array decides how many are claimed,
// so the cases can pass 0, 1 or 3 with the same array.
const float kSamples[] = {0.0f, 1.0f, 2.0f};

// One table row: a label printed on failure, a closure that calls one generator with fixed
// arguments, and the exact message it must throw.
struct CheckCase {
  const char* name;
  std::function<MilFragment()> generate;
  std::string message;
};

// Each row breaks one rule or several at once, so the expected text also pins down which check
// fires first. silu_fragment(0, 8) breaks both C and S but must report S 8. Slice (16, 16) to (32,
// 8) reports the output S before comparing shapes. pixel_shuffle_fragment(0, 8, 0) and the pwl
// call with no samples report their own argument before any shape.
TEST(FragmentArgumentChecks, MessagesAndOrder) {
  // Worked values: transpose of (8, 64) has a valid input, but its swapped output has S 8. Reshape
  // (64, 32) to (64, 16) passes both shape checks, yet 2048 elements differ from 1024. Concat
  // reports the channel sum, 16384 + 1 = 16385, and INT32_MAX + 1 must print as 2147483648, so the
  // sum is formed without 32-bit wrap. Pixel shuffle reports channels or positions times the
  // factor: 16384 × 2 = 32768, 65536 × 2 = 131072, and 16384 × 2^30 = 17592186044416.
  const CheckCase cases[] = {
      {"S not a multiple of 16", [] { return add_fragment(64, 8, "a", "b", "o"); },
       kSMultiple + "8"},
      {"S zero", [] { return relu_fragment(64, 0, "a", "o"); }, kSMultiple + "0"},
      {"S negative", [] { return relu_fragment(64, -16, "a", "o"); }, kSMultiple + "-16"},
      {"S above the limit", [] { return gelu_fragment(64, 65552, "a", "o"); }, kSMax + "65552"},
      {"C above the limit", [] { return gelu_fragment(16385, 16, "a", "o"); }, kC + "16385"},
      {"C zero", [] { return rmsnorm_fragment(0, 16, "a", "o", "w"); }, kC + "0"},
      {"S is checked before C", [] { return silu_fragment(0, 8, "a", "o"); }, kSMultiple + "8"},
      // Transpose checks the input, then the swapped output.
      {"transpose output S", [] { return transpose_fragment(8, 64, "a", "o"); }, kSMultiple + "8"},
      {"transpose output S of 40", [] { return transpose_fragment(40, 64, "a", "o"); },
       kSMultiple + "40"},
      {"transpose input C", [] { return transpose_fragment(20000, 16, "a", "o"); }, kC + "20000"},
      {"conv input channels", [] { return conv_fragment(20000, 64, 16, "a", "o", "w"); },
       kC + "20000"},
      {"conv output channels", [] { return conv_fragment(64, 0, 16, "a", "o", "w"); }, kC + "0"},
      {"reduce_prod input C", [] { return reduce_prod_fragment(20000, 16, "a", "o"); },
       kC + "20000"},
      {"reduce_prod S", [] { return reduce_prod_fragment(64, 24, "a", "o"); }, kSMultiple + "24"},
      {"reduction S", [] { return reduce_sum_fragment(64, 24, "a", "o"); }, kSMultiple + "24"},
      {"reshape input first", [] { return reshape_fragment(64, 8, 64, 16, "a", "o"); },
       kSMultiple + "8"},
      {"reshape output before count", [] { return reshape_fragment(64, 32, 64, 8, "a", "o"); },
       kSMultiple + "8"},
      {"reshape count", [] { return reshape_fragment(64, 32, 64, 16, "a", "o"); },
       "reshape_fragment: input and output must have identical element counts"},
      {"concat sum of channels", [] { return concat_fragment(16384, 1, 16, "a", "b", "o"); },
       kC + "16385"},
      {"concat sum does not wrap",
       [] { return concat_fragment(std::numeric_limits<int32_t>::max(), 1, 16, "a", "b", "o"); },
       kC + "2147483648"},
      {"slice output first", [] { return slice_by_index_fragment(16, 16, 32, 8, "a", "o"); },
       kSMultiple + "8"},
      {"slice more channels", [] { return slice_by_index_fragment(16, 32, 17, 32, "a", "o"); },
       "slice_by_index_fragment: output shape must be <= input shape"},
      {"slice more positions", [] { return slice_by_index_fragment(16, 32, 16, 48, "a", "o"); },
       "slice_by_index_fragment: output shape must be <= input shape"},
      {"pixel shuffle factor before shapes",
       [] { return pixel_shuffle_fragment(0, 8, 0, "a", "o"); },
       "pixel_shuffle_fragment: upscale_factor must be > 0"},
      {"pixel shuffle negative factor", [] { return pixel_shuffle_fragment(16, 16, -2, "a", "o"); },
       "pixel_shuffle_fragment: upscale_factor must be > 0"},
      {"pixel shuffle input channels",
       [] { return pixel_shuffle_fragment(16384, 16, 2, "a", "o"); }, kC + "32768"},
      {"pixel shuffle output positions",
       [] { return pixel_shuffle_fragment(1, 65536, 2, "a", "o"); }, kSMax + "131072"},
      {"pixel shuffle products do not wrap",
       [] { return pixel_shuffle_fragment(16384, 16, 1 << 30, "a", "o"); }, kC + "17592186044416"},
      {"pwl no samples before shapes",
       [] { return pwl_activation_fragment(0, 8, kSamples, 0, "a", "o", 0.0f, 1.0f); },
       "pwl_activation_fragment: need at least 2 sample points"},
      {"pwl one sample",
       [] { return pwl_activation_fragment(16, 16, kSamples, 1, "a", "o", 0.0f, 1.0f); },
       "pwl_activation_fragment: need at least 2 sample points"},
      {"pwl wrapped count",
       [] { return pwl_activation_fragment(16, 16, kSamples, 0xFFFFFFFFu, "a", "o", 0.0f, 1.0f); },
       "pwl_activation_fragment: need at least 2 sample points"},
      {"pwl shape",
       [] { return pwl_activation_fragment(16, 8, kSamples, 3, "a", "o", 0.0f, 1.0f); },
       kSMultiple + "8"},
  };
  // EXPECT_EQ does not stop the loop, so every row is checked even after one fails. The row's name
  // is streamed into the failure text to identify it.
  for (const CheckCase& c : cases) EXPECT_EQ(thrown_message(c.generate), c.message) << c.name;
}

// Checks that pass where a stricter reading would refuse.
TEST(FragmentArgumentChecks, AcceptedEdges) {
  // Only the output goes through the limits and then the comparison with the input, and 16 <=
  // 20000 passes that comparison.
  EXPECT_NO_THROW(slice_by_index_fragment(20000, 16, 16, 16, "a", "o"));  // input not checked
  // Equal shapes pass the "output shape must be <= input shape" rule, so the comparison is not
  // strict.
  EXPECT_NO_THROW(slice_by_index_fragment(16, 16, 16, 16, "a", "o"));
  // reduce_mean accepts 20000 input channels, while reduce_prod_fragment(20000, 16) is refused in
  // the table above.
  EXPECT_NO_THROW(reduce_mean_fragment(20000, 16, "a", "o"));
  // Both limits are inclusive: C 16384 and S 65536 are the largest accepted values.
  EXPECT_NO_THROW(gelu_fragment(16384, 65536, "a", "o"));
  // A factor of 1 is accepted, which the next test relies on when it passes the shape under test
  // straight through.
  EXPECT_NO_THROW(pixel_shuffle_fragment(16, 16, 1, "a", "o"));
}

// Every generator checks its output shape: C 16385 and S 8 both throw.
TEST(FragmentArgumentChecks, EveryGeneratorChecksTheOutputShape) {
  using Generator = std::function<MilFragment(int32_t c, int32_t s)>;
  // Each entry adapts one generator so that the given (C, S) is the shape it checks as output.
  // Conv fixes 16 input channels. Reshape fixes a 16 × 16 input. Concat passes c - 1 and 1
  // channels, whose sum is c. Slice asks for an output equal to its input. Pixel shuffle uses
  // factor 1.
  const std::pair<const char*, Generator> generators[] = {
      {"sqrt", [](int32_t c, int32_t s) { return sqrt_fragment(c, s, "a", "o"); }},
      {"relu", [](int32_t c, int32_t s) { return relu_fragment(c, s, "a", "o"); }},
      {"tanh", [](int32_t c, int32_t s) { return tanh_fragment(c, s, "a", "o"); }},
      {"sigmoid", [](int32_t c, int32_t s) { return sigmoid_fragment(c, s, "a", "o"); }},
      {"avg_pool", [](int32_t c, int32_t s) { return avg_pool_fragment(c, s, "a", "o"); }},
      {"max_pool", [](int32_t c, int32_t s) { return max_pool_fragment(c, s, "a", "o"); }},
      {"add", [](int32_t c, int32_t s) { return add_fragment(c, s, "a", "b", "o"); }},
      {"mul", [](int32_t c, int32_t s) { return mul_fragment(c, s, "a", "b", "o"); }},
      {"sub", [](int32_t c, int32_t s) { return subtract_fragment(c, s, "a", "b", "o"); }},
      {"real_div", [](int32_t c, int32_t s) { return real_div_fragment(c, s, "a", "b", "o"); }},
      {"transpose", [](int32_t c, int32_t s) { return transpose_fragment(c, s, "a", "o"); }},
      {"conv", [](int32_t c, int32_t s) { return conv_fragment(16, c, s, "a", "o", "w"); }},
      {"gelu", [](int32_t c, int32_t s) { return gelu_fragment(c, s, "a", "o"); }},
      {"silu", [](int32_t c, int32_t s) { return silu_fragment(c, s, "a", "o"); }},
      {"softmax", [](int32_t c, int32_t s) { return softmax_fragment(c, s, "a", "o"); }},
      {"hardswish", [](int32_t c, int32_t s) { return hardswish_fragment(c, s, "a", "o"); }},
      {"leaky_relu", [](int32_t c, int32_t s) { return leaky_relu_fragment(c, s, "a", "o"); }},
      {"elu", [](int32_t c, int32_t s) { return elu_fragment(c, s, "a", "o"); }},
      {"neg", [](int32_t c, int32_t s) { return neg_fragment(c, s, "a", "o"); }},
      {"mod", [](int32_t c, int32_t s) { return mod_fragment(c, s, "a", "b", "o"); }},
      {"sinh", [](int32_t c, int32_t s) { return sinh_fragment(c, s, "a", "o"); }},
      {"cosh", [](int32_t c, int32_t s) { return cosh_fragment(c, s, "a", "o"); }},
      {"tan", [](int32_t c, int32_t s) { return tan_fragment(c, s, "a", "o"); }},
      {"asin", [](int32_t c, int32_t s) { return asin_fragment(c, s, "a", "o"); }},
      {"acos", [](int32_t c, int32_t s) { return acos_fragment(c, s, "a", "o"); }},
      {"log", [](int32_t c, int32_t s) { return log_fragment(c, s, "a", "o"); }},
      {"rsqrt", [](int32_t c, int32_t s) { return rsqrt_fragment(c, s, "a", "o"); }},
      {"reduce_prod", [](int32_t c, int32_t s) { return reduce_prod_fragment(c, s, "a", "o"); }},
      {"rmsnorm", [](int32_t c, int32_t s) { return rmsnorm_fragment(c, s, "a", "o", "w"); }},
      {"layernorm",
       [](int32_t c, int32_t s) { return layernorm_fragment(c, s, "a", "o", "g", "b", 1e-5f); }},
      {"reshape", [](int32_t c, int32_t s) { return reshape_fragment(16, 16, c, s, "a", "o"); }},
      {"concat", [](int32_t c, int32_t s) { return concat_fragment(c - 1, 1, s, "a", "b", "o"); }},
      {"slice_by_index",
       [](int32_t c, int32_t s) { return slice_by_index_fragment(c, s, c, s, "a", "o"); }},
      {"pixel_shuffle",
       [](int32_t c, int32_t s) { return pixel_shuffle_fragment(c, s, 1, "a", "o"); }},
      {"select", [](int32_t c, int32_t s) { return select_fragment(c, s, "k", "a", "b", "o"); }},
      {"logical_and",
       [](int32_t c, int32_t s) { return logical_and_fragment(c, s, "a", "b", "o"); }},
      {"logical_or", [](int32_t c, int32_t s) { return logical_or_fragment(c, s, "a", "b", "o"); }},
      {"logical_xor",
       [](int32_t c, int32_t s) { return logical_xor_fragment(c, s, "a", "b", "o"); }},
      {"scatter", [](int32_t c, int32_t s) { return scatter_fragment(c, s, "a", "b", "o", "w"); }},
      {"gather", [](int32_t c, int32_t s) { return gather_fragment(c, s, "a", "o", "w"); }},
      {"gather2", [](int32_t c, int32_t s) { return gather2_fragment(c, s, "a", "b", "o"); }},
      {"pwl_activation",
       [](int32_t c,
          int32_t s) { return pwl_activation_fragment(c, s, kSamples, 3, "a", "o", 0.0f, 1.0f); }},
  };
  // The channel reductions are absent: they see only [1, 1, 1, S] (AcceptedEdges).
  for (const auto& entry : generators) {
    // Bound by reference, which holds because each closure below is called inside thrown_message
    // before the loop moves on.
    const Generator& generate = entry.second;
    // S 8 with a valid C of 64 must produce the S message from every entry. For reshape, the
    // output S is checked before the element-count comparison.
    EXPECT_EQ(thrown_message([&] { return generate(64, 8); }), kSMultiple + "8") << entry.first;
    // C 16385 with a valid S of 16 must produce the channel message. For concat this is the sum
    // 16384 + 1. For reshape, 256 input elements against 262160 output elements would also fail,
    // but the shape check must come first.
    EXPECT_EQ(thrown_message([&] { return generate(16385, 16); }), kC + "16385") << entry.first;
  }
}

}  // namespace
}  // namespace vorn::mil
