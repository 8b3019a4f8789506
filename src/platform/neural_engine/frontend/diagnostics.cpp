/*
 * Builds and throws the front end's compile errors and quotes source text so it can be placed in a
 * message.
 */
#include "platform/neural_engine/frontend/diagnostics.h"

#include <cstdio>

namespace vorn::neural_engine::frontend {

void fail_at(SourceLoc loc, const std::string& message) {
  throw CompileError(std::string(kSourceName) + ":" + std::to_string(loc.line) + ":" +
                     std::to_string(loc.column) + ": " + message);
}

std::string quoted(const std::string& text) {
  constexpr size_t kMaxShown = 40;  // long tokens are cut so messages stay readable
  std::string out = "'";
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  // Only the first 40 bytes are shown. Escapes can still make the quoted text longer; a 0x01 byte,
  // for instance, becomes four characters.
  if (text.size() > kMaxShown) out += "...";
  return out + "'";
}

}  // namespace vorn::neural_engine::frontend
