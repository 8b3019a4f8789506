/*
 * Reads the limits once: each environment setting that parse_byte_count accepts replaces its
 * default, and limit_message formats the error that quotes a limit and its setting.
 */
#include "platform/neural_engine/limits/program_limits.h"

#include <cstdlib>

namespace vorn::neural_engine {

namespace {
void apply(const char* setting, uint64_t* limit) {
  uint64_t value = 0;
  if (parse_byte_count(secure_getenv(setting), &value)) *limit = value;
}
}  // namespace

const ProgramLimits& program_limits() {
  // A function-local static, so the environment is read on the first call only.
  static const ProgramLimits limits = [] {
    ProgramLimits l;
    apply(kTextLimitSetting, &l.program_text_bytes);
    apply(kConstantLimitSetting, &l.constant_bytes);
    apply(kArenaLimitSetting, &l.arena_bytes);
    return l;
  }();
  return limits;
}

bool parse_byte_count(const char* text, uint64_t* bytes) {
  if (!text || !*text) return false;
  uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    const uint64_t digit = uint64_t(*c - '0');
    // Rejects before value * 10 + digit would pass UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Zero is refused, so a setting can never make a limit 0 and the default stays.
  if (value == 0) return false;
  *bytes = value;
  return true;
}

std::string limit_message(const std::string& what, uint64_t bytes, uint64_t limit, const char* setting) {
  return what + ": " + std::to_string(bytes) + " bytes, above the limit of " + std::to_string(limit) +
         " bytes set by " + setting;
}

}  // namespace vorn::neural_engine
