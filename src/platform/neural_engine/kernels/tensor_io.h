// Element access by dtype for the reference kernels: read as float (fp32
// compute) and write with the dtype's rounding (fp16 round-to-nearest-even).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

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
    case DType::int32: {
      int32_t i;
      std::memcpy(&i, bytes + index * 4, 4);
      return float(i);
    }
    case DType::boolean: return bytes[index] ? 1.0f : 0.0f;
    case DType::string: return 0.0f;
  }
  return 0.0f;
}

inline int32_t read_int(const void* base, DType dtype, int64_t index) {
  if (dtype == DType::int32) {
    int32_t i;
    std::memcpy(&i, static_cast<const uint8_t*>(base) + index * 4, 4);
    return i;
  }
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
    case DType::int32: {
      int32_t i = std::isnan(value) ? 0 : value >= 2147483648.0f ? INT32_MAX
                                         : value <= -2147483648.0f ? INT32_MIN : int32_t(value);
      std::memcpy(bytes + index * 4, &i, 4);
      return;
    }
    case DType::boolean: bytes[index] = value != 0.0f; return;
    case DType::string: return;
  }
}

inline void write_int(void* base, DType dtype, int64_t index, int64_t value) {
  if (dtype == DType::int32) {
    int32_t i = int32_t(uint32_t(uint64_t(value)));
    std::memcpy(static_cast<uint8_t*>(base) + index * 4, &i, 4);
    return;
  }
  write_float(base, dtype, index, float(value));
}

}  // namespace vorn::neural_engine
