// Removal of model directories touches only a directory directly inside the
// temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/object.h"
#include "runtime/model_directory.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

TEST(ModelDirectoryRemoval, OnlyDirectChildrenOfTheTemporaryDirectory) {
  const fs::path temporary = foundation::temporary_directory();
  // The process id in the name keeps test processes that run at the same time from sharing a
  // directory.
  const fs::path base = temporary / ("removal_" + std::to_string(::getpid()));
  fs::create_directories(base / "inner");
  // The temporary directory's string ends in a separator, so the first parent_path only drops the
  // empty last element and the second climbs one level: "/a/b/" gives "/a/b", then "/a", and the
  // probe becomes "/a/vorn_removal_probe", a sibling of "/a/b".
  const fs::path outside = fs::path(temporary).parent_path().parent_path() / "vorn_removal_probe";
  const std::string kept[] = {
      "",
      temporary.string(),
      (base / "inner").string(),         // nested: not a model directory
      (base / ".." / "x").string(),      // leaves through ".."
      outside.string(),                  // beside the temporary directory
      temporary.string() + "../" + base.filename().string(),
  };
  // For each refused path, both the nested directory and the temporary directory itself must still
  // exist afterwards.
  for (const std::string& path : kept) {
    SCOPED_TRACE(path);
    runtime::remove_model_directory(path);
    EXPECT_TRUE(fs::is_directory(base / "inner"));
    EXPECT_TRUE(fs::is_directory(temporary));
  }
  // With the keep setting on, even a valid direct child stays; the identical call after unsetting
  // removes it, so only the setting explains the first result.
  setenv("VORN_KEEP_MODEL_DIRS", "yes", 1);
  runtime::remove_model_directory(base.string());
  EXPECT_TRUE(fs::is_directory(base));
  unsetenv("VORN_KEEP_MODEL_DIRS");
  runtime::remove_model_directory(base.string());
  EXPECT_FALSE(fs::exists(base));
}

}  // namespace
}  // namespace vorn::test
