// The import-time interpreter check, with the version texts of interpreters
// the module must refuse and of those it must accept.
#include <gtest/gtest.h>

#include "interpreter_version.h"

namespace {

using vorn::python::interpreter_mismatch;

TEST(InterpreterVersion, AcceptsTheVersionItWasBuiltFor) {
  for (const char* running : {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", "3.11", "3.11+", "3.11rc1"})
    EXPECT_EQ(interpreter_mismatch("3.11", running), "") << running;
}

TEST(InterpreterVersion, RefusesOtherVersionsWithTheImportErrorText) {
  EXPECT_EQ(interpreter_mismatch("3.11", "3.12.1 (main) [GCC 13.2.0]"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
            "incompatible: 3.12.1 (main) [GCC 13.2.0].");
  // a later minor version that shares the prefix
  EXPECT_EQ(interpreter_mismatch("3.11", "3.110.0"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
            "incompatible: 3.110.0.");
  for (const char* running : {"3.1", "", "2.7.18", "3.10.12", "3.119"})
    EXPECT_NE(interpreter_mismatch("3.11", running), "") << running;
}

}  // namespace
