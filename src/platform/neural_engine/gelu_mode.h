// gelu's modes: the names MIL writes, and the code a plan step carries in its
// one float parameter (the enum's value). The front end checks the name,
// lowering turns it into the code, the kernels read the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::neural_engine {

enum class GeluMode : uint8_t { exact = 0, tanh_approximation = 1, sigmoid_approximation = 2 };

inline constexpr const char* kGeluModeNames[] = {"EXACT", "TANH_APPROXIMATION", "SIGMOID_APPROXIMATION"};
static_assert(sizeof(kGeluModeNames) / sizeof(kGeluModeNames[0]) == size_t(GeluMode::sigmoid_approximation) + 1,
              "one name per gelu mode");

inline std::optional<GeluMode> gelu_mode_named(const std::string& name) {
  for (size_t i = 0; i < sizeof(kGeluModeNames) / sizeof(kGeluModeNames[0]); ++i)
    if (name == kGeluModeNames[i]) return GeluMode(i);
  return std::nullopt;
}

}  // namespace vorn::neural_engine
