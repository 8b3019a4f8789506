/*
 * Fills in missing dimensions of a C API shape, rejects shapes outside the Neural Engine's limits
 * by throwing, and computes fp16 byte counts with an overflow check.
 */
#include "frame/shapes.h"

#include <stdexcept>
#include <string>

namespace vorn::frame {

Dims default_dims(const libvorn_shape_t& shape) {
  const int32_t ndim = shape.ndim;
  return Dims{ndim >= 1 ? shape.dims[0] : 1, ndim >= 2 ? shape.dims[1] : 1,
              ndim >= 3 ? shape.dims[2] : 1, ndim >= 4 ? shape.dims[3] : 8};
}

namespace {
[[noreturn]] void refuse(const char* prefix, int64_t value) {
  throw std::invalid_argument(prefix + std::to_string(value));
}
}  // namespace

void validate_shape(int64_t n, int64_t c, int64_t h, int64_t s) {
  if (n != 1) refuse("ANE: batch must be 1, got ", n);
  if (h != 1) refuse("ANE: height must be 1, got ", h);
  if (s <= 0 || s % kSeqMultiple != 0) refuse("ANE: S must be > 0 and multiple of 16, got ", s);
  if (s > kMaxSeq) refuse("ANE: S must be \xE2\x89\xA4 65536, got ", s);
  if (c < 1 || c > kMaxChannels) refuse("ANE: C must be in [1, 16384], got ", c);
}

std::optional<uint64_t> fp16_byte_count(const Dims& dims) {
  uint64_t count = 2;
  for (int32_t d : dims) {
    if (d < 0) return std::nullopt;
    // Comparing count with UINT64_MAX / d before multiplying catches overflow. A zero dimension
    // skips that check and makes the product 0, so [1, 0, 1, 16] gives 0 bytes.
    if (d != 0 && count > UINT64_MAX / static_cast<uint64_t>(d)) return std::nullopt;
    count *= static_cast<uint64_t>(d);
  }
  return count;
}

}  // namespace vorn::frame
