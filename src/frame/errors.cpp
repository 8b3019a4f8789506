/*
 * Keeps one last-error text per thread and writes tagged log lines to stderr, filtered by the
 * configured log level; report_error fills the calling thread's buffer and then logs it at level
 * 1.
 */
#include "frame/errors.h"

#include <cstdarg>
#include <cstdio>

#include "frame/error_text.h"
#include "frame/settings.h"

namespace vorn::frame {

namespace {
thread_local char t_last_error[kLastErrorBytes] = {};
}  // namespace

const char* log_tag(int level) {
  switch (level) {
    case 1: return "[libvorn:ERROR]";
    case 2: return "[libvorn:WARN]";
    case 3: return "[libvorn:INFO]";
    case 4: return "[libvorn:DEBUG]";
    default: return "";
  }
}

void log(int level, const char* format, ...) {
  // A line prints only when the configured level is at least `level`, so a setting of 4 shows
  // every tag and 0 shows none.
  if (log_level() < level) return;
  std::fprintf(stderr, "%s ", log_tag(level));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void report_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_error_text(t_last_error, format, args);
  va_end(args);
  log(1, "%s", t_last_error);
}

const char* last_error() { return t_last_error; }

}  // namespace vorn::frame
