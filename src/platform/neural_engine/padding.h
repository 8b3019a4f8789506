// Padding "same" and "same_lower", for the convolutions and the pools alike:
// the output keeps ceil(size / stride) positions, and the odd element of an
// odd total goes after the input ("same") or before it ("same_lower").
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace vorn::neural_engine {

struct Padding {
  int64_t before = 0, after = 0;
};

// The pad_type values conv and the pools accept; conv_transpose takes all but "same_lower".
inline bool known_pad_type(const std::string& pad_type, bool same_lower_allowed) {
  return pad_type == "valid" || pad_type == "same" || pad_type == "custom" ||
         (same_lower_allowed && pad_type == "same_lower");
}

// `kernel` is the dilated extent of the window.
inline Padding same_padding(const std::string& pad_type, int64_t size, int64_t stride, int64_t kernel) {
  const int64_t total = std::max<int64_t>(0, stride * ((size + stride - 1) / stride) - size + kernel - stride);
  const int64_t before = pad_type == "same" ? total / 2 : (total + 1) / 2;
  return {before, total - before};
}

}  // namespace vorn::neural_engine
