// Built with -ffp-contract=off (src/CMakeLists.txt): the literal text must not
// depend on how the compiler contracts float expressions.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mil/fragments/fragments.h"

namespace vorn::mil {

std::string format_fp16_literal(float value) {
  // Just below 2^-24, the smallest fp16 subnormal; also turns -0.0 into "0.0".
  if (std::fabs(value) < 5.96e-8f) return "0.0";
  // Room for the fixed form of the largest float (39 digits, point, 7 decimals).
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  if (std::strpbrk(text, "eE") == nullptr) {
    std::string general(text);
    if (general.find('.') == std::string::npos) general += ".0";
    return general;
  }
  // The general form needs an exponent: write fixed notation instead.
  std::snprintf(text, sizeof text, "%.7f", static_cast<double>(value));
  std::string fixed(text);
  if (fixed.find('.') != std::string::npos) {
    fixed.erase(fixed.find_last_not_of('0') + 1);
    if (fixed.back() == '.') fixed += '0';
  }
  return fixed;
}

}  // namespace vorn::mil
