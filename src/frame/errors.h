// The calling thread's last-error text and the log line writer.
#pragma once

#include <cstddef>

namespace vorn::frame {

// Size of the per-thread last-error buffer, terminating NUL included.
inline constexpr size_t kLastErrorBytes = 512;

// Formats into the calling thread's last-error buffer (cut to 511 characters)
// and logs the result at level 1. A later success never clears it.
void report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "{tag} {message}\n" to stderr unless the current log level is below
// `level`.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's last-error text; "" before its first failure, never null.
const char* last_error();

// "[libvorn:ERROR]" for 1 ... "[libvorn:DEBUG]" for 4; "" for 0 and anything else.
const char* log_tag(int level);

}  // namespace vorn::frame
