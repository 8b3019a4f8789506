/*
 * Checks the weight blob builders, which write a 128-byte header followed by the payload and
 * return it with a hash taken over the payload alone (XXH64, seed 0). The three readers decode
 * little-endian fields byte by byte, so the checks give the same result on any host.
 * `expect_header` holds the layout every builder must share. The tests then cover raw, split,
 * transposed fp16 and converted fp32 payloads, argument refusal, and the truncating fp32-to-fp16
 * rule.
 */
#include "mil/weight_file.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vorn::mil {
namespace {

// Reads from the highest byte down and shifts each one in, so the byte at `offset` ends up least
// significant; bytes 01 00 00 00 give 1.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[offset + i];
  return v;
}
// Same little-endian read over eight bytes, used for the 64-bit length and offset fields.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[offset + i];
  return v;
}
// The payload begins at byte 128. Element k sits at 128 + 2k (low byte) and 128 + 2k + 1 (high
// byte), so k = 1 reads bytes 130 and 131.
uint16_t u16_payload(const std::vector<uint8_t>& b, size_t index) {
  return static_cast<uint16_t>(b[128 + 2 * index] | (b[128 + 2 * index + 1] << 8));
}

// Every header field, and zeros everywhere the layout reserves.
void expect_header(const std::vector<uint8_t>& bytes, uint64_t payload_length) {
  // ASSERT stops the helper on a wrong size, so the index checks below never read past the vector.
  ASSERT_EQ(bytes.size(), 128 + payload_length);
  EXPECT_EQ(u32_at(bytes, 0), 1u);
  EXPECT_EQ(u32_at(bytes, 4), 2u);
  EXPECT_EQ(u32_at(bytes, 64), 0xDEADBEEFu);
  EXPECT_EQ(u32_at(bytes, 68), 1u);
  EXPECT_EQ(u64_at(bytes, 72), payload_length);
  // Must equal 128, the byte at which the payload starts.
  EXPECT_EQ(u64_at(bytes, 80), 128u);
  // Bytes 8 to 63 and 88 to 127 must stay zero.
  for (size_t i = 8; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
  for (size_t i = 88; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
}

// A null pointer with zero length is accepted, and every builder reports hash 0 for an empty
// payload.
TEST(WeightFile, EmptyPayloadIsBareHeaderWithHashZero) {
  auto blob = build_weight_raw(nullptr, 0);
  expect_header(blob.bytes, 0);
  EXPECT_EQ(blob.hash, 0u);
  EXPECT_EQ(weight_content_hash(blob.bytes), 0u);
  // Zero rows times 5 columns is no elements, so only the 128-byte header remains.
  EXPECT_EQ(build_weight_fp16_transposed(nullptr, 0, 5).bytes.size(), 128u);
  EXPECT_EQ(build_weight_fp32(nullptr, 3, 0, true).hash, 0u);
}

TEST(WeightFile, TwoBytePayloadLayout) {
  const uint8_t payload[2] = {0xAB, 0xCD};
  auto blob = build_weight_raw(payload, 2);
  expect_header(blob.bytes, 2);
  EXPECT_EQ(blob.bytes[128], 0xAB);
  EXPECT_EQ(blob.bytes[129], 0xCD);
  EXPECT_EQ(blob.hash, XXH64(payload, 2, 0));
}

TEST(WeightFile, HashCoversPayloadOnly) {
  std::vector<uint8_t> payload(1000);
  // `i * 7` wraps modulo 256, which gives a varied byte pattern.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto a = build_weight_raw(payload.data(), payload.size());
  EXPECT_EQ(a.hash, XXH64(payload.data(), payload.size(), 0));
  // A different header with the same payload hashes the same.
  auto altered = a.bytes;
  // Both writes land in the header, yet the hash is unchanged, so `weight_content_hash` reads only
  // from byte 128 on.
  altered[0] = 9;
  altered[100] = 1;
  EXPECT_EQ(weight_content_hash(altered), a.hash);
  // One payload byte changed changes the hash.
  payload[999] ^= 1;
  EXPECT_NE(build_weight_raw(payload.data(), payload.size()).hash, a.hash);
}

TEST(WeightFile, GammaBetaHalvesOfWholeFp16Values) {
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight bytes are four fp16 values. Gamma gets the first two and beta the last two, each as a
  // complete blob.
  const GammaBeta halves = build_gamma_beta(payload, 8);
  EXPECT_EQ(halves.gamma.bytes, build_weight_raw(payload, 4).bytes);
  EXPECT_EQ(halves.beta.bytes, build_weight_raw(payload + 4, 4).bytes);
  // 7 and 1 are odd. 6 bytes are three fp16 values, which cannot split into two whole halves, so
  // all three are refused.
  for (size_t odd : {size_t(7), size_t(6), size_t(1)})
    EXPECT_THROW(build_gamma_beta(payload, odd), std::invalid_argument) << odd << " bytes";
}

TEST(WeightFile, Fp16TransposedLayout) {
  // 2 x 3 matrix; element (i, j) goes to j * rows + i.
  const uint16_t values[6] = {10, 11, 12, 20, 21, 22};
  // For 2 rows and 3 columns the payload is 12 bytes. Element (1, 0) = 20 lands at 0 * 2 + 1 = 1.
  auto blob = build_weight_fp16_transposed(values, 2, 3);
  expect_header(blob.bytes, 12);
  const uint16_t expected[6] = {10, 20, 11, 21, 12, 22};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(u16_payload(blob.bytes, k), expected[k]) << k;
  EXPECT_EQ(blob.hash, weight_content_hash(blob.bytes));
}

// With one row, position j * 1 + 0 is j, so the order is unchanged.
TEST(WeightFile, Fp16TransposedSingleRowCopiesUnchanged) {
  const uint16_t values[4] = {0x3C00, 0x4000, 0xC000, 0x7BFF};
  auto blob = build_weight_fp16_transposed(values, 1, 4);
  EXPECT_EQ(std::memcmp(blob.bytes.data() + 128, values, sizeof values), 0);
}

TEST(WeightFile, Fp32BuilderConvertsAndTransposes) {
  // 1e-5 lies below the smallest normal fp16 value and converts to 0x0000.
  const float values[6] = {1.0f, 2.0f, -2.0f, 0.5f, 65504.0f, 1e-5f};
  const uint16_t converted[6] = {0x3C00, 0x4000, 0xC000, 0x3800, 0x7BFF, 0x0000};
  // Passing false keeps row-major order. Passing true puts (i, j) at j * 2 + i, so (0, 2) = -2
  // lands at index 4.
  auto plain = build_weight_fp32(values, 2, 3, false);
  expect_header(plain.bytes, 12);
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(u16_payload(plain.bytes, k), converted[k]) << k;
  auto transposed = build_weight_fp32(values, 2, 3, true);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 3; ++j)
      EXPECT_EQ(u16_payload(transposed.bytes, j * 2 + i), converted[i * 3 + j]) << i << "," << j;
}

TEST(WeightFile, RefusesInvalidArguments) {
  // A null pointer with a nonzero size is refused, and so is a negative row count.
  EXPECT_THROW(build_weight_raw(nullptr, 4), std::invalid_argument);
  EXPECT_THROW(build_weight_fp16_transposed(nullptr, 2, 2), std::invalid_argument);
  EXPECT_THROW(build_weight_fp32(nullptr, -1, 2, false), std::invalid_argument);
}

struct Fp16Case {
  float value;
  uint16_t expected;
};

TEST(WeightFile, Fp32ToFp16TruncationRule) {
  // 1 + 2^-10 is the next fp16 value above 1. The extra 2^-12 falls between fp16 steps and is
  // dropped, giving 0x3C01.
  const float one_plus = 1.0009765625f + std::ldexp(1.0f, -12);
  const Fp16Case cases[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65535.0f, 0x7BFF},  // below 65536 the mantissa is truncated, not rounded up
      {65536.0f, 0x7C00},
      {-65536.0f, 0xFC00},
      {1e-5f, 0x0000},  // fp16 subnormals are never produced
      {-1e-5f, 0x8000},
      {-0.0f, 0x8000},
      {-2.0f, 0xC000},
      {one_plus, 0x3C01},
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal fp16
      {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x0000},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {NAN, 0x7C00},
      {0.1f, 0x2E66},
      {0.3f, 0x34CC},  // rounding would give 0x34CD
  };
  for (const auto& c : cases)
    EXPECT_EQ(fp32_to_fp16_truncate(c.value), c.expected) << "value " << c.value;
}

}  // namespace
}  // namespace vorn::mil
