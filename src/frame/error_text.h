// The formatting shared by the per-thread error texts of the library frame and
// the runtime bridge: a printf-style message cut to the buffer's size.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vorn::frame {

// Formats into `buffer`, cut to N - 1 characters ("" when formatting fails).
// The text is built aside first, so an argument may point into `buffer`.
template <size_t N>
__attribute__((format(printf, 2, 0))) void format_error_text(char (&buffer)[N], const char* format,
                                                             va_list args) {
  char message[N];
  if (std::vsnprintf(message, N, format, args) < 0) message[0] = '\0';
  std::memcpy(buffer, message, N);
}

}  // namespace vorn::frame
