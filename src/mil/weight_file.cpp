/*
 * Builds weight files in memory. Each builder sizes a zero-filled buffer of header plus payload
 * through blank_file and fills the payload with raw bytes or little-endian fp16 values. It then
 * hands the buffer to finish, which attaches an XXH64 hash of the payload alone. Matrices can be
 * written transposed, so row-major [rows, cols] input is stored as [cols, rows]. Layer norm
 * weights arrive as one buffer and are split into a gamma file and a beta file.
 */
#include "mil/weight_file.h"

#include <xxhash.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn::mil {

namespace {

// Writes little-endian regardless of host byte order: byte i holds bits 8i to 8i+7.
void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A zero-filled file with its header written; the payload is left to the caller.
std::vector<uint8_t> blank_file(size_t payload_length) {
  std::vector<uint8_t> bytes(kWeightHeaderBytes + payload_length, 0);
  put_u32(bytes, 0, 1);              // blob count
  put_u32(bytes, 4, 2);              // storage format version
  // From offset 64 the header describes the single blob: sentinel, data type, payload length and
  // payload offset.
  put_u32(bytes, 64, kBlobSentinel);
  put_u32(bytes, 68, 1);             // data type: fp16
  put_u64(bytes, 72, payload_length);
  // The payload starts right after the header, so its recorded offset equals the header size.
  put_u64(bytes, 80, kWeightHeaderBytes);
  return bytes;
}

WeightBlob finish(std::vector<uint8_t> bytes) {
  WeightBlob blob;
  // The hash is taken before the move, because `bytes` is left without its contents afterwards.
  blob.hash = weight_content_hash(bytes);
  blob.bytes = std::move(bytes);
  return blob;
}

// rows x cols elements, guarding the byte count against overflow.
size_t element_count(int64_t rows, int64_t cols, const char* builder) {
  if (rows < 0 || cols < 0) throw std::invalid_argument(std::string(builder) + ": negative dimension");
  // Returning early on a zero dimension keeps the division on the next line from dividing by zero.
  if (rows == 0 || cols == 0) return 0;
  // Keeping rows·cols at or below SIZE_MAX/4 ensures that the callers' count·2 and the header
  // addition in blank_file cannot overflow size_t.
  if (static_cast<uint64_t>(rows) > (SIZE_MAX / 4) / static_cast<uint64_t>(cols))
    throw std::length_error(std::string(builder) + ": weight matrix too large");
  return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

void put_u16(std::vector<uint8_t>& bytes, size_t index, uint16_t value) {
  // `index` counts fp16 values after the header, and the low byte is written first.
  bytes[kWeightHeaderBytes + 2 * index] = static_cast<uint8_t>(value);
  bytes[kWeightHeaderBytes + 2 * index + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

WeightBlob build_weight_raw(const void* data, size_t length) {
  // A null pointer is accepted with length 0 and yields a header-only file.
  if (length > 0 && data == nullptr)
    throw std::invalid_argument("build_weight_raw: null data with non-zero length");
  auto bytes = blank_file(length);
  if (length > 0) std::memcpy(bytes.data() + kWeightHeaderBytes, data, length);
  return finish(std::move(bytes));
}

GammaBeta build_gamma_beta(const void* data, size_t length) {
  // Each half must be a whole number of 2-byte values. For example, 3072 bytes split into two
  // 1536-byte files, while 6 bytes are rejected because each half would be 3 bytes.
  if (length % 4 != 0) {
    throw std::invalid_argument("layer norm weights of " + std::to_string(length) +
                                " bytes do not split into gamma and beta of whole fp16 values");
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Gamma is the first half and beta the second. With length 0 the pointer is not advanced, so no
  // arithmetic is done on a possibly null pointer.
  return {build_weight_raw(bytes, length / 2), build_weight_raw(length ? bytes + length / 2 : bytes, length / 2)};
}

WeightBlob build_weight_fp16_transposed(const uint16_t* values, int64_t rows, int64_t cols) {
  const size_t count = element_count(rows, cols, "build_weight_fp16_transposed");
  if (count > 0 && values == nullptr)
    throw std::invalid_argument("build_weight_fp16_transposed: null values");
  auto bytes = blank_file(count * 2);
  const size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
  // Element (i, j) goes to index j·r + i. With rows 2 and cols 3, values[3] (i = 1, j = 0) lands
  // at index 1, so the output is the matrix stored as [cols, rows].
  for (size_t i = 0; i < r && count > 0; ++i)
    for (size_t j = 0; j < c; ++j) put_u16(bytes, j * r + i, values[i * c + j]);
  return finish(std::move(bytes));
}

WeightBlob build_weight_fp32(const float* values, int64_t rows, int64_t cols, bool transpose) {
  const size_t count = element_count(rows, cols, "build_weight_fp32");
  if (count > 0 && values == nullptr) throw std::invalid_argument("build_weight_fp32: null values");
  auto bytes = blank_file(count * 2);
  const size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
  if (!transpose) {
    // Without transpose, values keep their order and are only converted.
    for (size_t k = 0; k < count; ++k) put_u16(bytes, k, fp32_to_fp16_truncate(values[k]));
  } else {
    for (size_t i = 0; i < r && count > 0; ++i)
      for (size_t j = 0; j < c; ++j)
        put_u16(bytes, j * r + i, fp32_to_fp16_truncate(values[i * c + j]));
  }
  return finish(std::move(bytes));
}

uint64_t weight_content_hash(const std::vector<uint8_t>& file_bytes) {
  // A file with no payload hashes to 0. Hashing only the payload with seed 0 makes equal weights
  // give equal hashes whatever their headers hold.
  if (file_bytes.size() <= kWeightHeaderBytes) return 0;
  return XXH64(file_bytes.data() + kWeightHeaderBytes, file_bytes.size() - kWeightHeaderBytes, 0);
}

// Converts by dropping mantissa bits instead of rounding. An exponent of 112 or less (below 2^-14)
// becomes signed zero, so no fp16 subnormals are produced. An exponent of 143 or more becomes
// signed infinity, and that includes fp32 NaN.
uint16_t fp32_to_fp16_truncate(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  const uint32_t sign = (b >> 16) & 0x8000;
  const uint32_t exponent = (b >> 23) & 0xFF;
  if (exponent <= 112) return static_cast<uint16_t>(sign);
  if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00);
  // The shift leaves the exponent in bits 10 to 17 and the top 10 mantissa bits below them. Adding
  // 0x4000 and letting the uint16 cast drop bit 17 rebiases the exponent from 127 to 15. For
  // example, 1.0f gives (127 << 10) + 0x4000 = 0x23C00, which is truncated to 0x3C00, the fp16
  // value 1.0.
  return static_cast<uint16_t>(sign | (((b >> 13) & 0x3FFFF) + 0x4000));
}

}  // namespace vorn::mil
