// Weight files in the Core ML blob storage layout (one fp16 blob per file)
// and their content hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::mil {

inline constexpr size_t kWeightHeaderBytes = 128;
inline constexpr uint32_t kBlobSentinel = 0xDEADBEEF;

struct WeightBlob {
  std::vector<uint8_t> bytes;  // header plus payload: the file content
  uint64_t hash = 0;           // XXH64 (seed 0) of the payload; 0 when empty
};

// The payload is the bytes unchanged.
WeightBlob build_weight_raw(const void* data, size_t length);
// Layer norm's weights: gamma then beta, each one half of the bytes, as raw
// blobs. Throws std::invalid_argument unless both halves are whole fp16
// values (a length that is a multiple of 4), rather than drop or split a byte.
struct GammaBeta {
  WeightBlob gamma, beta;
};
GammaBeta build_gamma_beta(const void* data, size_t length);
// rows x cols fp16 values, written transposed (cols x rows, row-major).
WeightBlob build_weight_fp16_transposed(const uint16_t* values, int64_t rows, int64_t cols);
// rows x cols fp32 values converted with fp32_to_fp16_truncate, optionally transposed.
WeightBlob build_weight_fp32(const float* values, int64_t rows, int64_t cols, bool transpose);

// XXH64 seed 0 of the payload behind the header; 0 for an empty payload.
uint64_t weight_content_hash(const std::vector<uint8_t>& file_bytes);

// The weight files' fp32-to-fp16 rule: magnitudes below 2^-14 flush to a
// signed zero, 65536 and above (and NaN) become a signed infinity, and the
// mantissa is truncated, not rounded.
uint16_t fp32_to_fp16_truncate(float value);

}  // namespace vorn::mil
