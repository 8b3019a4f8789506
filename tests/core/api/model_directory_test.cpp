// Model directories live exactly as long as their program: kept while a
// handle or the cache can still read them, removed after the final release.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"
#include "platform/foundation/temporary_directory.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// What a test compiles is what appears in the private temporary directory
// beyond what was there when it started.
class ModelDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(libvorn_available(), 1);
    libvorn_cache_flush();
    root_ = foundation::temporary_directory();
    for (const auto& entry : fs::directory_iterator(root_)) before_.insert(entry.path());
  }
  void TearDown() override { libvorn_cache_flush(); }
  std::vector<fs::path> directories() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_))
      if (!before_.count(entry.path())) found.push_back(entry.path());
    return found;
  }
  fs::path root_;
  std::set<fs::path> before_;
};

TEST_F(ModelDirectories, CompiledOpKeepsItsDirectoryWhileHandleOrCacheHoldsIt) {
  const libvorn_shape_t shape = shape4(8, 32);
  libvorn_handle_t* first = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);
  ASSERT_NE(first, nullptr) << libvorn_last_error();
  ASSERT_EQ(directories().size(), 1u);
  const fs::path dir = directories()[0];
  EXPECT_TRUE(fs::exists(dir / "model.mil"));

  libvorn_release(first);  // the cache still holds the program
  EXPECT_TRUE(fs::exists(dir));
  libvorn_handle_t* second = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);  // a cache hit
  ASSERT_NE(second, nullptr) << libvorn_last_error();
  EXPECT_EQ(directories().size(), 1u);
  libvorn_cache_flush();  // the handle still holds it, and can run it
  EXPECT_TRUE(fs::exists(dir));
  std::vector<uint16_t> x = random_half(8 * 32, -2, 2, 5), y(x.size());
  ASSERT_EQ(libvorn_execute(second, x.data(), y.data(), shape), LIBVORN_OK) << libvorn_last_error();
  std::vector<double> expected = widen(x);
  for (double& v : expected) v = v / (1 + std::exp(-v));
  EXPECT_TRUE(close_to(y, expected, 2e-3, 2e-3));

  libvorn_release(second);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(directories().empty());

  // The other order: the handle goes first, the flush removes the directory.
  libvorn_handle_t* third = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);
  ASSERT_NE(third, nullptr) << libvorn_last_error();
  libvorn_release(third);
  EXPECT_EQ(directories().size(), 1u);
  libvorn_cache_flush();
  EXPECT_TRUE(directories().empty());
}

const char* kProgram =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}})]\n{\n"
    "    func main<ios18>(tensor<fp16, [1, 1, 1, 64]> x) {\n"
    "        tensor<fp16, [1, 1, 1, 64]> z = add(x=x, y=x)[name=string(\"z\")];\n"
    "    } -> (z);\n}\n";

TEST_F(ModelDirectories, RawMilDirectoryGoesWithItsRelease) {
  libvorn_mil_t* program = libvorn_mil_compile(kProgram, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(program, nullptr) << libvorn_last_error();
  ASSERT_EQ(directories().size(), 1u);
  libvorn_cache_flush();  // raw programs are never cached: nothing changes
  EXPECT_EQ(directories().size(), 1u);
  libvorn_mil_release(program);
  EXPECT_TRUE(directories().empty());
}

TEST_F(ModelDirectories, FailedCompilationLeavesNothing) {
  const std::string broken = std::string(kProgram).replace(std::string(kProgram).find("add("), 3, "frobnicate");
  EXPECT_EQ(libvorn_mil_compile(broken.c_str(), nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_NE(std::string(libvorn_last_error()).find("frobnicate"), std::string::npos) << libvorn_last_error();
  EXPECT_TRUE(directories().empty());
}

}  // namespace
}  // namespace vorn::test
