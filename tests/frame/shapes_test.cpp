/*
 * validate_shape throws std::invalid_argument carrying the message of the first check that fails:
 * batch before height, height before S, and the S limit before C, as the cases with several bad
 * dimensions show. default_dims fills the dimensions that ndim leaves out with 1, except S, which
 * becomes 8. fp16_byte_count gives 2 bytes per element as uint64, or nullopt on overflow or a
 * negative dimension.
 */
#include "frame/shapes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorn::frame {
namespace {

// One row: the dimensions in batch, C, height, S order, and the expected message.
struct ValidationCase {
  Dims dims;
  const char* message;  // null: accepted
};

TEST(FrameShapes, ValidationMessagesInCheckOrder) {
  const ValidationCase cases[] = {
      {{1, 64, 1, 8}, "ANE: S must be > 0 and multiple of 16, got 8"},
      {{2, 64, 2, 8}, "ANE: batch must be 1, got 2"},
      {{0, 64, 1, 16}, "ANE: batch must be 1, got 0"},
      {{1, 64, 2, 8}, "ANE: height must be 1, got 2"},
      {{1, 0, 1, 16}, "ANE: C must be in [1, 16384], got 0"},
      {{1, 16385, 1, 16}, "ANE: C must be in [1, 16384], got 16385"},
      {{1, -3, 1, 16}, "ANE: C must be in [1, 16384], got -3"},
      {{1, 64, 1, 0}, "ANE: S must be > 0 and multiple of 16, got 0"},
      {{1, 64, 1, -16}, "ANE: S must be > 0 and multiple of 16, got -16"},
      {{1, 64, 1, 65552}, "ANE: S must be \xE2\x89\xA4 65536, got 65552"},
      {{1, 0, 1, 65552}, "ANE: S must be \xE2\x89\xA4 65536, got 65552"},  // S before C
      {{1, 16384, 1, 65536}, nullptr},
      {{1, 1, 1, 16}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = "[" + std::to_string(c.dims[0]) + ", " + std::to_string(c.dims[1]) +
                              ", " + std::to_string(c.dims[2]) + ", " + std::to_string(c.dims[3]) + "]";
    if (c.message == nullptr) {
      EXPECT_NO_THROW(validate_shape(c.dims)) << label;
      continue;
    }
    try {
      validate_shape(c.dims);
      ADD_FAILURE() << label << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << label;
    }
  }
  // 64-bit values are reported without wrapping.
  try {
    // 2^36 = 68719476736 appears in full, so the value is not narrowed to 32 bits.
    validate_shape(1, 64, 1, int64_t{1} << 36);
    ADD_FAILURE() << "S = 2^36 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ANE: S must be \xE2\x89\xA4 65536, got 68719476736");
  }
}

TEST(FrameShapes, MissingDimensionsDefault) {
  // With ndim 3, the stored fourth value 12345 is ignored and S becomes 8, which then fails
  // validation because 8 is not a multiple of 16.
  const libvorn_shape_t three{{1, 64, 1, 12345}, 3};
  EXPECT_EQ(default_dims(three), (Dims{1, 64, 1, 8}));
  EXPECT_THROW(validate_shape(default_dims(three)), std::invalid_argument);
  // An ndim of 0 or below ignores all four stored values.
  EXPECT_EQ(default_dims(libvorn_shape_t{{7, 7, 7, 7}, 0}), (Dims{1, 1, 1, 8}));
  EXPECT_EQ(default_dims(libvorn_shape_t{{7, 7, 7, 7}, -1}), (Dims{1, 1, 1, 8}));
  // ndim 1 keeps only the batch of 2.
  EXPECT_EQ(default_dims(libvorn_shape_t{{2, 7, 7, 7}, 1}), (Dims{2, 1, 1, 8}));
  EXPECT_EQ(default_dims(libvorn_shape_t{{1, 32, 1, 64}, 4}), (Dims{1, 32, 1, 64}));
  // An ndim above 4 uses the four values given.
  EXPECT_EQ(default_dims(libvorn_shape_t{{1, 32, 1, 64}, 9}), (Dims{1, 32, 1, 64}));
}

TEST(FrameShapes, ByteCountsAre64Bit) {
  // 16384 × 65536 × 2 = 2^31, one past the int32 range.
  EXPECT_EQ(fp16_byte_count({1, 16384, 1, 65536}), uint64_t{1} << 31);
  EXPECT_EQ(fp16_byte_count({1, 64, 1, 8}), 1024u);
  EXPECT_EQ(fp16_byte_count({0, 64, 1, 8}), 0u);
  // (2^31−1)² × 2 is about 9.2 × 10^18, still within uint64; one more factor of 2^31−1 overflows
  // and gives nullopt.
  EXPECT_EQ(fp16_byte_count({2147483647, 2147483647, 1, 1}),
            uint64_t{2147483647} * 2147483647 * 2);
  EXPECT_EQ(fp16_byte_count({2147483647, 2147483647, 2147483647, 1}), std::nullopt);
  // A negative dimension gives nullopt rather than a wrapped count.
  EXPECT_EQ(fp16_byte_count({1, -64, 1, 16}), std::nullopt);
}

}  // namespace
}  // namespace vorn::frame
