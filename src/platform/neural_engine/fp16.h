// IEEE half precision: conversions with round-to-nearest-even (F16C).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vorn::neural_engine {

inline float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
inline uint16_t float_to_half(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
// Rounds a float to the nearest fp16 value and back.
inline float round_to_half(float f) { return half_to_float(float_to_half(f)); }

}  // namespace vorn::neural_engine
