/*
 * Tests how `load_ane_framework` reads registered framework variants. Each variant is the complete
 * framework changed by one edit and registered under its own path. The result records the state,
 * the error text, the device description, whether the client path is usable, and the class
 * handles. A missing required class or compile method stops loading with a named message. Missing
 * device-info or client classes only empty their part of the result. Also covers the per-thread
 * error text and the process-wide first call of `ane_init`, which runs once in a fresh child
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/framework.h"
#include "platform/neural_engine/framework.h"
#include "runtime/ane_loader.h"
#include "runtime/loader_test_support.h"

namespace vorn::runtime {
namespace {

using foundation::Args;
using foundation::Class;
using foundation::Framework;
using foundation::Id;
using foundation::Object;
using foundation::Value;

using testing::ChildProcessTest;
using testing::complete_framework;

// An implementation that returns an empty Value, used to add a method that does nothing.
Value nothing(Object&, const Args&, Id*) { return Value(); }

// Registers a variant of the complete framework under a fresh test path.
std::string register_variant(const std::string& tag,
                             const std::function<void(Framework&)>& change) {
  // Each tag gives its own path, so variants registered by different tests never replace one
  // another.
  const std::string path = "/test/frameworks/" + tag + "/AppleNeuralEngine";
  // The factory captures `change` by value and applies it to a new complete framework each time it
  // runs.
  foundation::register_framework(path, [change] {
    auto framework = complete_framework();
    change(*framework);
    return framework;
  });
  return path;
}

// Callers edit the returned class and install it with `replace_class`.
std::shared_ptr<Class> variant_of(const Framework& framework, const char* name) {
  return framework.class_named(name)->clone();
}

TEST(AneLoader, CompleteFrameworkLoads) {
  const auto path = register_variant("complete", [](Framework&) {});
  const AneLoaderRecord record = load_ane_framework(path);
  EXPECT_EQ(record.state, kAneAvailable);
  EXPECT_EQ(record.load_error, "");
  EXPECT_STREQ(record.device.architecture, neural_engine::kArchitectureName);
  EXPECT_EQ(record.device.core_count, neural_engine::kCoreCount);
  EXPECT_EQ(record.device.num_anes, neural_engine::kEngineCount);
  EXPECT_TRUE(record.device.valid);
  EXPECT_TRUE(record.client_available);
  const AneClasses& c = record.classes;
  // A complete load fills all seven class handles.
  for (const auto& cls : {c.in_memory_model_descriptor, c.in_memory_model, c.iosurface_object,
                          c.request, c.device_info, c.client, c.model})
    EXPECT_NE(cls, nullptr);
  EXPECT_EQ(c.in_memory_model->name(), "_ANEInMemoryModel");
}

TEST(AneLoader, MissingFrameworkReportsDlopenText) {
  // Nothing is registered at this path, so loading fails with dlopen-style text naming the path.
  const AneLoaderRecord record = load_ane_framework("/test/frameworks/absent/AppleNeuralEngine");
  EXPECT_EQ(record.state, kAneUnavailable);
  EXPECT_EQ(record.load_error,
            "dlopen failed: /test/frameworks/absent/AppleNeuralEngine: cannot open shared object "
            "file: No such file or directory");
}

struct FailureCase {
  const char* tag;
  std::function<void(Framework&)> change;
  const char* message;
};

TEST(AneLoader, EachRequiredPieceMissingStopsLoading) {
  const FailureCase cases[] = {
      {"no-descriptor",
       [](Framework& f) { f.remove_class("_ANEInMemoryModelDescriptor"); },
       "_ANEInMemoryModelDescriptor class not found"},
      {"no-model", [](Framework& f) { f.remove_class("_ANEInMemoryModel"); },
       "_ANEInMemoryModel class not found"},
      {"no-surface-object", [](Framework& f) { f.remove_class("_ANEIOSurfaceObject"); },
       "_ANEIOSurfaceObject class not found"},
      {"no-request", [](Framework& f) { f.remove_class("_ANERequest"); },
       "_ANERequest class not found"},
      // The first missing class decides.
      {"no-model-no-request",
       [](Framework& f) {
         f.remove_class("_ANERequest");
         f.remove_class("_ANEInMemoryModel");
       },
       "_ANEInMemoryModel class not found"},
      {"no-compile",
       [](Framework& f) {
         auto cls = variant_of(f, "_ANEInMemoryModel");
         // The class stays, but instances no longer have the compile method the loader requires.
         cls->remove_instance_method("compileWithQoS:options:error:");
         f.replace_class(cls);
       },
       "_ANEInMemoryModel does not respond to compileWithQoS:options:error:"},
      // A class method of that name does not make instances respond to it.
      {"compile-as-class-method",
       [](Framework& f) {
         auto cls = variant_of(f, "_ANEInMemoryModel");
         cls->remove_instance_method("compileWithQoS:options:error:");
         // A class method of the same name does not satisfy the loader's check, which looks at
         // instance methods only.
         cls->add_class_method("compileWithQoS:options:error:", nothing);
         f.replace_class(cls);
       },
       "_ANEInMemoryModel does not respond to compileWithQoS:options:error:"},
  };
  for (const auto& c : cases) {
    const AneLoaderRecord record = load_ane_framework(register_variant(c.tag, c.change));
    EXPECT_EQ(record.state, kAneUnavailable) << c.tag;
    EXPECT_EQ(record.load_error, c.message) << c.tag;
    // On every failure the client path is off and the device description is invalid.
    EXPECT_FALSE(record.client_available) << c.tag;
    EXPECT_FALSE(record.device.valid) << c.tag;
  }
}

TEST(AneLoader, MissingDeviceInfoStillLoadsWithZeroDescription) {
  const auto path =
      register_variant("no-device-info", [](Framework& f) { f.remove_class("_ANEDeviceInfo"); });
  const AneLoaderRecord record = load_ane_framework(path);
  EXPECT_EQ(record.state, kAneAvailable);
  // Without `_ANEDeviceInfo` the description is left empty with zero counts and marked invalid,
  // but loading still succeeds.
  EXPECT_STREQ(record.device.architecture, "");
  EXPECT_EQ(record.device.core_count, 0);
  EXPECT_EQ(record.device.num_anes, 0);
  EXPECT_FALSE(record.device.valid);
  EXPECT_EQ(record.classes.device_info, nullptr);
}

TEST(AneLoader, MissingClientClassesOnlyDisableClientPath) {
  for (const char* missing : {"_ANEClient", "_ANEModel"}) {
    const auto path = register_variant(std::string("no") + missing,
                                       [missing](Framework& f) { f.remove_class(missing); });
    const AneLoaderRecord record = load_ane_framework(path);
    EXPECT_EQ(record.state, kAneAvailable) << missing;
    // Losing either client class turns off only the client path; the device stays valid.
    EXPECT_FALSE(record.client_available) << missing;
    EXPECT_TRUE(record.device.valid) << missing;
  }
}

struct DeviceCase {
  const char* tag;
  std::function<void(Class&)> change;
  const char* architecture;
  int32_t cores;
  int32_t engines;
};

// Bound with a fixed Value, this gives a method body that returns that value.
Value returning(Value v, Object&, const Args&, Id*) { return v; }

TEST(AneLoader, DeviceDescriptionTakesOnlyWhatIsReportedWell) {
  using namespace std::placeholders;
  // The test expects an architecture of 31 characters to be kept and one of 32 to come back as an
  // empty string.
  const std::string name31(31, 'a');
  const DeviceCase cases[] = {
      {"arch-31", [&](Class& c) {
         c.add_class_method("aneArchitectureType", std::bind(returning, Value(name31), _1, _2, _3));
       }, name31.c_str(), 16, 1},
      {"arch-32", [](Class& c) {
         c.add_class_method("aneArchitectureType",
                            std::bind(returning, Value(std::string(32, 'b')), _1, _2, _3));
       }, "", 16, 1},
      {"arch-empty", [](Class& c) {
         c.add_class_method("aneArchitectureType", std::bind(returning, Value(""), _1, _2, _3));
       }, "", 16, 1},
      {"arch-not-string", [](Class& c) {
         // A result that is not a string gives an empty architecture, while the core and engine
         // counts keep their values.
         c.add_class_method("aneArchitectureType", std::bind(returning, Value(7), _1, _2, _3));
       }, "", 16, 1},
      {"cores-not-number", [](Class& c) {
         // Each field is read on its own, so a bad core count becomes 0 while the architecture and
         // engine count are still taken.
         c.add_class_method("numANECores", std::bind(returning, Value("many"), _1, _2, _3));
       }, "vsw1", 0, 1},
      {"no-methods", [](Class& c) {
         c.remove_class_method("aneArchitectureType");
         c.remove_class_method("numANECores");
         c.remove_class_method("numANEs");
       }, "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto path = register_variant(std::string("device-") + c.tag, [&c](Framework& f) {
      auto cls = variant_of(f, "_ANEDeviceInfo");
      c.change(*cls);
      f.replace_class(cls);
    });
    const AneLoaderRecord record = load_ane_framework(path);
    ASSERT_EQ(record.state, kAneAvailable) << c.tag;
    EXPECT_STREQ(record.device.architecture, c.architecture) << c.tag;
    EXPECT_EQ(record.device.core_count, c.cores) << c.tag;
    EXPECT_EQ(record.device.num_anes, c.engines) << c.tag;
    // `valid` stays true in every case, even with all three methods removed.
    EXPECT_TRUE(record.device.valid) << c.tag;
  }
}

TEST(AneLoader, ThrowingFrameworkIsUnavailableNotFatal) {
  const auto path = register_variant("throwing", [](Framework& f) {
    auto cls = variant_of(f, "_ANEDeviceInfo");
    // The device query throws while loading.
    cls->add_class_method("numANEs", [](Object&, const Args&, Id*) -> Value {
      throw foundation::ObjcException("device query failed");
    });
    f.replace_class(cls);
  });
  const AneLoaderRecord record = load_ane_framework(path);
  EXPECT_EQ(record.state, kAneUnavailable);
  // The exception is caught and reported with a "framework loading failed: " prefix instead of
  // ending the process.
  EXPECT_EQ(record.load_error, "framework loading failed: device query failed");
  // The failed load leaves no class handles behind, not even for classes that exist.
  EXPECT_EQ(record.classes.in_memory_model, nullptr);
}

TEST(AneRuntimeError, PerThreadAndCut) {
  // Takes a printf-style format.
  ane_set_error("compile failed: %s", "model.mil:3:9: unknown operation");
  EXPECT_STREQ(ane_last_error(), "compile failed: model.mil:3:9: unknown operation");
  std::string other_thread = "unset";
  std::thread([&] { other_thread = ane_last_error(); }).join();
  // The error text is kept per thread, so a thread that never set one reads an empty string.
  EXPECT_EQ(other_thread, "");
  const std::string long_text(600, 'x');
  ane_set_error("%s", long_text.c_str());
  // Long text is cut to 511 characters.
  EXPECT_EQ(std::string(ane_last_error()), long_text.substr(0, 511));
  // Formatting from the buffer itself is safe.
  ane_set_error("again: %s", ane_last_error());
  // Formatting from the buffer itself works; 7 characters of "again: " plus 504 of x come to the
  // same 511-character limit.
  EXPECT_EQ(std::string(ane_last_error()), "again: " + long_text.substr(0, 504));
}

// Process-wide first-call behaviour runs in a fresh child process each.
using AneInitProcess = ChildProcessTest;

TEST_F(AneInitProcess, ConcurrentFirstCallsLoadOnce) {
  EXPECT_EXIT(
      {
        CHILD_CHECK(ane_state() == kAneNotTried);
        CHILD_CHECK(std::string(ane_load_error()).empty());
        static std::atomic<int> factory_calls{0};
        register_platform_frameworks();
        foundation::register_framework(kAneFrameworkPath, [] {
          factory_calls.fetch_add(1);
          return complete_framework();
        });
        std::vector<std::thread> threads;
        std::atomic<int> available{0};
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] {
            // All eight racing first calls must see the same available result.
            if (ane_init() == kAneAvailable) available.fetch_add(1);
            // Readers racing with the first load see a consistent record.
            (void)ane_load_error();
            (void)ane_device_info();
          });
        for (auto& t : threads) t.join();
        CHILD_CHECK(available.load() == 8);
        CHILD_CHECK(ane_init() == kAneAvailable);
        CHILD_CHECK(factory_calls.load() == 1);
        CHILD_CHECK(ane_state() == kAneAvailable);
        CHILD_CHECK(std::string(ane_load_error()).empty());
        CHILD_CHECK(ane_client_available());
        CHILD_CHECK(ane_device_info().valid);
        CHILD_CHECK(ane_classes().request != nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AneInitProcess, FailedLoadIsNeverRetried) {
  EXPECT_EXIT(
      {
        static std::atomic<int> factory_calls{0};
        register_platform_frameworks();
        foundation::register_framework(kAneFrameworkPath, []() -> std::shared_ptr<Framework> {
          factory_calls.fetch_add(1);
          // A null framework makes loading fail with text starting "dlopen failed: ".
          return nullptr;
        });
        CHILD_CHECK(ane_init() == kAneUnavailable);
        CHILD_CHECK(std::string(ane_load_error()).rfind("dlopen failed: ", 0) == 0);
        CHILD_CHECK(ane_init() == kAneUnavailable);
        CHILD_CHECK(ane_state() == kAneUnavailable);
        CHILD_CHECK(factory_calls.load() == 1);
        CHILD_CHECK(!ane_client_available());
        CHILD_CHECK(!ane_device_info().valid);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::runtime
