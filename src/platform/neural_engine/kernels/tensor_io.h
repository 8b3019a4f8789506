// Element access by dtype for the reference kernels: read as float (fp32
// compute) and write with the dtype's rounding (fp16 round-to-nearest-even).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

inline void write_int(void* base, DType dtype, int64_t index, int64_t value);

inline float read_float(const void* base, DType dtype, int64_t index) {
  const auto* bytes = static_cast<const uint8_t*>(base);
  switch (dtype) {
    case DType::fp16: {
      uint16_t h;
      std::memcpy(&h, bytes + index * 2, 2);
      return half_to_float(h);
    }
    case DType::fp32: {
      float f;
      std::memcpy(&f, bytes + index * 4, 4);
      return f;
    }
    case DType::boolean: return bytes[index] ? 1.0f : 0.0f;
    case DType::string: return 0.0f;
    default: return float(integer_element(base, dtype, index));
  }
}

inline int32_t read_int(const void* base, DType dtype, int64_t index) {
  if (is_integer(dtype)) return int32_t(integer_element(base, dtype, index));
  return int32_t(read_float(base, dtype, index));
}

inline void write_float(void* base, DType dtype, int64_t index, float value) {
  auto* bytes = static_cast<uint8_t*>(base);
  switch (dtype) {
    case DType::fp16: {
      uint16_t h = float_to_half(value);
      std::memcpy(bytes + index * 2, &h, 2);
      return;
    }
    case DType::fp32: std::memcpy(bytes + index * 4, &value, 4); return;
    case DType::boolean: bytes[index] = value != 0.0f; return;
    case DType::string: return;
    default: {
      // Toward zero, NaN as 0, saturated to int32 (then wrapped to narrower types).
      int32_t i = std::isnan(value) ? 0 : value >= 2147483648.0f ? INT32_MAX
                                         : value <= -2147483648.0f ? INT32_MIN : int32_t(value);
      write_int(base, dtype, index, i);
      return;
    }
  }
}

// Integer dtypes keep the low bits (two's complement wrap, as a cast does).
inline void write_int(void* base, DType dtype, int64_t index, int64_t value) {
  auto* bytes = static_cast<uint8_t*>(base);
  uint32_t bits = uint32_t(uint64_t(value));
  switch (dtype) {
    case DType::int32:
    case DType::uint32: std::memcpy(bytes + index * 4, &bits, 4); return;
    case DType::int16:
    case DType::uint16: {
      uint16_t h = uint16_t(bits);
      std::memcpy(bytes + index * 2, &h, 2);
      return;
    }
    case DType::int8:
    case DType::uint8: bytes[index] = uint8_t(bits); return;
    default: write_float(base, dtype, index, float(value)); return;
  }
}

}  // namespace vorn::neural_engine
