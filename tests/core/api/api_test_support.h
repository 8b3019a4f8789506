// Helpers shared by the C API tests: fp16 data, shapes, float64 comparison
// and capture of the log lines a call writes.
#pragma once

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libvorn.h"

namespace vorn::test {

// The opening of a MIL program, written out here rather than taken from the
// generators under test.
inline const std::string kHeader =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n{\n";

inline float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
inline uint16_t float_to_half(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

inline libvorn_shape_t shape4(int c, int s) { return libvorn_shape_t{{1, c, 1, s}, 4}; }

// fp16 values drawn uniformly from [lo, hi], then rounded to fp16.
inline std::vector<uint16_t> random_half(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = float_to_half(dist(gen));
  return out;
}

inline std::vector<double> widen(const std::vector<uint16_t>& h) {
  std::vector<double> out(h.size());
  for (size_t i = 0; i < h.size(); ++i) out[i] = half_to_float(h[i]);
  return out;
}

// Every element within atol + rtol * |expected|; reports the first few misses.
inline ::testing::AssertionResult close_to(const std::vector<uint16_t>& got,
                                           const std::vector<double>& expected, double atol,
                                           double rtol) {
  if (got.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << expected.size();
  }
  int misses = 0;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  std::string detail;
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = half_to_float(got[i]);
    const double e = expected[i];
    if (!(std::fabs(g - e) <= atol + rtol * std::fabs(e))) {
      if (misses < 5) detail += " [" + std::to_string(i) + "] got " + std::to_string(g) +
                                " expected " + std::to_string(e) + ";";
      ++misses;
    }
  }
  if (misses == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << misses << " of " << got.size() << " off:" << detail;
}

// Collects what a block of code writes to stderr, with the log level raised
// to debug for its duration.
class LogCapture {
 public:
  LogCapture() {
    libvorn_set_log_level(LIBVORN_LOG_DEBUG);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!done_) finish();
  }
  std::string finish() {
    done_ = true;
    text_ = ::testing::internal::GetCapturedStderr();
    libvorn_set_log_level(LIBVORN_LOG_ERROR);
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

inline bool has_line(const std::string& log, const std::string& line) {
  return log.find(line + "\n") != std::string::npos;
}

}  // namespace vorn::test
