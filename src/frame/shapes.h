// Shapes of the C API: defaulting of libvorn_shape_t, the Neural Engine's
// shape limits, and 64-bit byte counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "libvorn.h"

namespace vorn::frame {

// [N, C, H, S]
using Dims = std::array<int32_t, 4>;

inline constexpr int32_t kMaxSeq = 65536;
inline constexpr int32_t kMaxChannels = 16384;
inline constexpr int32_t kSeqMultiple = 16;

// Entries past ndim default to N = C = H = 1 and S = 8 (8, not 1).
Dims default_dims(const libvorn_shape_t& shape);

// Throws std::invalid_argument naming the first failing check and the value,
// e.g. "ANE: batch must be 1, got 2". Checks batch, height, S, then C.
void validate_shape(int64_t n, int64_t c, int64_t h, int64_t s);
inline void validate_shape(const Dims& d) { validate_shape(d[0], d[1], d[2], d[3]); }

// N*C*H*S fp16 elements in bytes; nullopt when a dimension is negative or the
// count does not fit in 64 bits. The one place this product is written: the
// single-op compile and the graph read it for shapes already validated.
std::optional<uint64_t> fp16_byte_count(const Dims& dims);

}  // namespace vorn::frame
