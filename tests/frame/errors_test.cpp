/*
 * Tests the error and logging layer: each thread keeps its own last-error text until its next
 * error, long messages are cut to 511 characters, log lines take the form "[libvorn:TAG] text"
 * filtered by the log level, and backend names are parsed into a Backend choice. Log level and
 * backend choice are process-wide, so the FrameSettings fixture puts both back to level 1 and
 * kAutomatic after each test; the concurrent test has no fixture and restores the level itself.
 */
#include "frame/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "libvorn.h"

namespace vorn::frame {
namespace {

// Restores the process-wide settings a test changes.
class FrameSettings : public ::testing::Test {
 protected:
  // Runs after every fixture test, even a failing one, so the next test starts from level 1 and
  // the automatic backend whatever order the tests run in.
  void TearDown() override {
    set_log_level(1);
    set_backend_choice(Backend::kAutomatic);
  }
};

// The starting value "unset" tells a thread that never wrote apart from one that read an empty
// message; join() finishes before `seen` is read.
std::string last_error_on_new_thread() {
  std::string seen = "unset";
  std::thread([&] { seen = libvorn_last_error(); }).join();
  return seen;
}

// A success after a failure leaves the failure's message in place, and a new thread still sees an
// empty buffer, so the text is held per thread and not shared.
TEST_F(FrameSettings, LastErrorIsPerThreadAndSurvivesSuccess) {
  EXPECT_STREQ(last_error_on_new_thread().c_str(), "");
  set_log_level(0);
  EXPECT_EQ(libvorn_device_info(nullptr), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_device_info: null output pointer");
  libvorn_device_info_t info;
  EXPECT_EQ(libvorn_device_info(&info), LIBVORN_OK);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_device_info: null output pointer");
  EXPECT_EQ(last_error_on_new_thread(), "");
}

// Of 700 characters, 511 are kept.
TEST_F(FrameSettings, LongMessageIsCutAt511) {
  set_log_level(0);
  const std::string text(700, 'e');
  report_error("%s", text.c_str());
  EXPECT_EQ(std::strlen(last_error()), 511u);
  EXPECT_EQ(std::string(last_error()), text.substr(0, 511));
  // Reporting a message built from the buffer itself stays well-formed.
  report_error("again: %s", last_error());
  EXPECT_EQ(std::string(last_error()), "again: " + text.substr(0, 504));
}

// Level 4 lets every level through, so each tag can be checked; levels 0 and 5 have no tag and
// give an empty string.
TEST_F(FrameSettings, LogLineFormatAndTags) {
  set_log_level(4);
  const std::pair<int, const char*> lines[] = {
      {1, "[libvorn:ERROR] n=7\n"},
      {2, "[libvorn:WARN] n=7\n"},
      {3, "[libvorn:INFO] n=7\n"},
      {4, "[libvorn:DEBUG] n=7\n"},
  };
  for (const auto& [level, expected] : lines) {
    ::testing::internal::CaptureStderr();
    log(level, "n=%d", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << "level " << level;
  }
  EXPECT_STREQ(log_tag(0), "");
  EXPECT_STREQ(log_tag(5), "");
}

// A message appears exactly when the setting is at least its level: -1 and 0 silence all four
// levels, and 5 behaves like 4.
TEST_F(FrameSettings, LevelFiltersMessages) {
  for (int setting = -1; setting <= 5; ++setting) {
    set_log_level(setting);
    for (int level = 1; level <= 4; ++level) {
      ::testing::internal::CaptureStderr();
      log(level, "m");
      const bool written = !::testing::internal::GetCapturedStderr().empty();
      EXPECT_EQ(written, setting >= level) << "setting " << setting << " level " << level;
    }
  }
}

TEST_F(FrameSettings, ReportedErrorIsLoggedVerbatimAtLevelOne) {
  set_log_level(1);
  ::testing::internal::CaptureStderr();
  // The argument's "100%" is copied into the already formatted text; the check shows that text
  // reaches stderr without being formatted a second time.
  report_error("libvorn_execute: %s", "100% busy");  // a '%' in the text is not a format
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[libvorn:ERROR] libvorn_execute: 100% busy\n");
  // Silent: nothing on stderr, the buffer is still set.
  libvorn_set_log_level(0);
  ::testing::internal::CaptureStderr();
  report_error("quiet failure %d", 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(libvorn_last_error(), "quiet failure 3");
}

// Only the exact lowercase names are accepted; a refused name keeps the previous choice (kCpu
// here) and sets the message, and NULL returns to kAutomatic.
TEST_F(FrameSettings, SetBackendChoices) {
  set_log_level(0);
  libvorn_set_backend("cpu");
  EXPECT_EQ(backend_choice(), Backend::kCpu);
  for (const char* refused : {"CPU", "Ane", "", "gpu", "cpu "}) {
    libvorn_set_backend(refused);
    EXPECT_EQ(backend_choice(), Backend::kCpu) << refused;
    EXPECT_EQ(std::string(libvorn_last_error()),
              std::string("Unknown backend '") + refused + "', use 'ane', 'cpu', or NULL");
  }
  libvorn_set_backend("ane");
  EXPECT_EQ(backend_choice(), Backend::kNeuralEngine);
  libvorn_set_backend(nullptr);
  EXPECT_EQ(backend_choice(), Backend::kAutomatic);
}

// Eight threads each report 200 distinct messages and compare their own buffer straight away,
// while all of them set the shared log level at the same time; with level 0, log(4) prints
// nothing.
TEST(FrameConcurrent, ThreadsKeepTheirOwnLastError) {
  set_log_level(0);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 200; ++i) {
        report_error("thread %d failure %d", t, i);
        char expected[64];
        std::snprintf(expected, sizeof expected, "thread %d failure %d", t, i);
        if (std::strcmp(libvorn_last_error(), expected) != 0) ++mismatches[t];
        libvorn_set_log_level(0);
        log(4, "not shown");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // This test has no fixture, so it restores the default level itself.
  set_log_level(1);
}

}  // namespace
}  // namespace vorn::frame
