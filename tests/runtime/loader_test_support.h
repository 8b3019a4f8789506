// Shared by the tests that stand up Neural Engine framework variants: the
// complete framework they start from, and the child-process helpers for cases
// that need a fresh process (loading happens once per process).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/foundation/framework.h"
#include "platform/neural_engine/framework.h"

namespace vorn::runtime::testing {

// The engine's framework with minimal stand-ins for any in-memory or client
// class it does not have yet, so that every class the loader looks for exists.
inline std::shared_ptr<foundation::Framework> complete_framework() {
  auto framework = neural_engine::make_framework()->clone();
  for (const char* name : {"_ANEInMemoryModelDescriptor", "_ANEInMemoryModel",
                           "_ANEIOSurfaceObject", "_ANERequest", "_ANEClient", "_ANEModel"}) {
    if (framework->class_named(name)) continue;
    auto cls = std::make_shared<foundation::Class>(name);
    if (std::strcmp(name, "_ANEInMemoryModel") == 0)
      cls->add_instance_method("compileWithQoS:options:error:",
                               [](foundation::Object&, const foundation::Args&, foundation::Id*) {
                                 return foundation::Value();
                               });
    framework->add_class(cls);
  }
  return framework;
}

// Tests whose body runs in a child process through EXPECT_EXIT.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace vorn::runtime::testing

// Inside a child process: a failed check names itself and ends the child with 1.
#define CHILD_CHECK(cond)                                \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::exit(1);                                      \
    }                                                    \
  } while (0)
