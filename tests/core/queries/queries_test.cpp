// The exported queries over a runtime whose framework is chosen per test; each
// case runs in a fresh child process because loading happens once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libvorn.h"
#include "platform/foundation/framework.h"
#include "runtime/ane_loader.h"
#include "runtime/loader_test_support.h"

namespace {

using vorn::foundation::Args;
using vorn::foundation::Class;
using vorn::foundation::Framework;
using vorn::foundation::Id;
using vorn::foundation::Object;
using vorn::foundation::Value;

// The complete framework with its device class replaced by one that reports
// `architecture`, 16 cores and 2 engines, or removed.
std::shared_ptr<Framework> framework_with_device(const char* architecture, bool with_device) {
  // Removing the class first means a call with `with_device` false leaves the framework without
  // any device class at all.
  auto framework = vorn::runtime::testing::complete_framework();
  framework->remove_class("_ANEDeviceInfo");
  if (with_device) {
    auto device = std::make_shared<Class>("_ANEDeviceInfo");
    // The lambda captures its own std::string copy, so the reported name does not depend on the
    // caller's pointer staying valid.
    const std::string name = architecture;
    device->add_class_method("aneArchitectureType",
                             [name](Object&, const Args&, Id*) { return Value(name); });
    device->add_class_method("numANECores", [](Object&, const Args&, Id*) { return Value(16); });
    device->add_class_method("numANEs", [](Object&, const Args&, Id*) { return Value(2); });
    framework->add_class(device);
  }
  return framework;
}

// Puts `factory` at the framework path before the first load in this process.
void install_framework(vorn::foundation::FrameworkFactory factory) {
  // The platform frameworks are registered first and this factory afterwards at kAneFrameworkPath,
  // so the test's factory is the one at that path.
  vorn::runtime::register_platform_frameworks();
  vorn::foundation::register_framework(vorn::runtime::kAneFrameworkPath, std::move(factory));
}

using QueriesProcess = vorn::runtime::testing::ChildProcessTest;

// Needs no runtime load, so it runs in-process; a null output pointer is refused with
// LIBVORN_ERR_INVALID and a named message.
TEST(Queries, VersionAndNullDeviceOutput) {
  EXPECT_STREQ(libvorn_version(), "0.8.2");
  // Level 0 keeps the expected error off stderr, and the message still reaches the last-error
  // buffer; level 1 is restored afterwards.
  libvorn_set_log_level(0);
  EXPECT_EQ(libvorn_device_info(nullptr), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_device_info: null output pointer");
  libvorn_set_log_level(1);
}

// A factory that returns an empty pointer leaves the runtime unavailable; the shape limits still
// come back as 65536, 16384 and 8, and the device query still succeeds.
TEST_F(QueriesProcess, UnavailableRuntimeGivesDefaults) {
  EXPECT_EXIT(
      {
        install_framework([] { return std::shared_ptr<Framework>(); });
        CHILD_CHECK(libvorn_available() == 0);
        const libvorn_shape_limits_t limits = libvorn_get_shape_limits();
        CHILD_CHECK(limits.max_seq == 65536);
        CHILD_CHECK(limits.max_channels == 16384);
        CHILD_CHECK(limits.seq_alignment == 8);
        libvorn_device_info_t info;
        std::memset(&info, 0x5A, sizeof info);
        CHILD_CHECK(libvorn_device_info(&info) == LIBVORN_OK);
        CHILD_CHECK(info.architecture[0] == '\0');
        CHILD_CHECK(info.core_count == 0 && info.num_anes == 0 && info.available == 0);
        CHILD_CHECK(std::string(libvorn_last_error()).empty());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The state is still kAneNotTried before the first query, so libvorn_device_info itself loads the
// runtime; the architecture text is copied into the struct's own array, and "vsw1" gets the 65536
// limit.
TEST_F(QueriesProcess, DeviceDescriptionIsCopied) {
  EXPECT_EXIT(
      {
        install_framework([] { return framework_with_device("vsw1", true); });
        CHILD_CHECK(vorn::runtime::ane_state() == vorn::runtime::kAneNotTried);
        libvorn_device_info_t info{};
        CHILD_CHECK(libvorn_device_info(&info) == LIBVORN_OK);
        CHILD_CHECK(std::strcmp(info.architecture, "vsw1") == 0);
        CHILD_CHECK(info.core_count == 16 && info.num_anes == 2 && info.available == 1);
        CHILD_CHECK(libvorn_available() == 1);
        CHILD_CHECK(libvorn_get_shape_limits().max_seq == 65536);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Choosing "cpu" leaves the runtime unloaded; choosing "ane" loads it at once and the state
// becomes kAneAvailable.
TEST_F(QueriesProcess, SetBackendAneLoadsTheRuntime) {
  EXPECT_EXIT(
      {
        install_framework([] { return framework_with_device("vsw1", true); });
        CHILD_CHECK(vorn::runtime::ane_state() == vorn::runtime::kAneNotTried);
        libvorn_set_backend("cpu");
        CHILD_CHECK(vorn::runtime::ane_state() == vorn::runtime::kAneNotTried);
        libvorn_set_backend("ane");
        CHILD_CHECK(vorn::runtime::ane_state() == vorn::runtime::kAneAvailable);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct LimitCase {
  const char* architecture;
  bool with_device;
  int32_t max_seq;
};

// Only "h16g" and "h16" raise max_seq to 131072; "h15g", uppercase "H16g", "h1", the empty name
// and a missing device class all keep 65536, so the match is case-sensitive. The channel limit and
// alignment never change.
TEST_F(QueriesProcess, LongSequencesOnlyForH16) {
  const LimitCase cases[] = {
      {"h16g", true, 131072}, {"h16", true, 131072}, {"h15g", true, 65536},
      {"H16g", true, 65536},  {"h1", true, 65536},   {"", true, 65536},
      {"h16g", false, 65536},
  };
  for (const LimitCase& c : cases) {
    // `c` is captured by reference, which holds because EXPECT_EXIT finishes within the same loop
    // pass.
    EXPECT_EXIT(
        {
          install_framework([&c] { return framework_with_device(c.architecture, c.with_device); });
          CHILD_CHECK(libvorn_get_shape_limits().max_seq == c.max_seq);
          CHILD_CHECK(libvorn_get_shape_limits().max_channels == 16384);
          CHILD_CHECK(libvorn_get_shape_limits().seq_alignment == 8);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "architecture '" << c.architecture << "' device class " << c.with_device;
  }
}

}  // namespace
