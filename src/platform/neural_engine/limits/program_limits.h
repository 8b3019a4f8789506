// What one program may cost the engine: its text, its constants after folding
// (literals, weights, fill and every other folded operation) and its working
// memory. The defaults sit far above what any model the device can run needs;
// a setting raises each one.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::neural_engine {

struct ProgramLimits {
  uint64_t program_text_bytes = uint64_t(256) << 20;  // VORN_MAX_PROGRAM_TEXT_BYTES
  uint64_t constant_bytes = uint64_t(4) << 30;        // VORN_MAX_CONSTANT_BYTES
  uint64_t arena_bytes = uint64_t(16) << 30;          // VORN_MAX_ARENA_BYTES
};

// The defaults with the settings applied, read once from the environment. A
// setting that is not a plain decimal byte count is ignored.
const ProgramLimits& program_limits();

// A positive decimal number of bytes, nothing else; false otherwise.
bool parse_byte_count(const char* text, uint64_t* bytes);

// "<what>: N bytes, above the limit of M bytes set by SETTING", for a compile
// or load error.
std::string limit_message(const std::string& what, uint64_t bytes, uint64_t limit, const char* setting);

inline constexpr const char* kTextLimitSetting = "VORN_MAX_PROGRAM_TEXT_BYTES";
inline constexpr const char* kConstantLimitSetting = "VORN_MAX_CONSTANT_BYTES";
inline constexpr const char* kArenaLimitSetting = "VORN_MAX_ARENA_BYTES";

}  // namespace vorn::neural_engine
