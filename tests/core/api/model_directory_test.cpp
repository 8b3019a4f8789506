// Model directories live exactly as long as their program: kept while a
// handle or the cache can still read them, removed after the final release,
// left on disk when VORN_KEEP_MODEL_DIRS asks for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Points the temporary directory at a fresh one of its own, so that what a
// test compiles is all it finds there.
class ModelDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(libvorn_available(), 1);
    const char* outer = std::getenv("TMPDIR");
    saved_ = outer ? outer : "";
    root_ = fs::path(outer && *outer ? outer : "/tmp") /
            ("model_dirs_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("TMPDIR", root_.c_str(), 1);
    libvorn_cache_flush();
  }
  void TearDown() override {
    libvorn_cache_flush();
    if (saved_.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_.c_str(), 1);
    unsetenv("VORN_KEEP_MODEL_DIRS");
    fs::remove_all(root_);
  }
  std::vector<fs::path> directories() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_)) found.push_back(entry.path());
    return found;
  }
  fs::path root_;
  std::string saved_;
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

TEST_F(ModelDirectories, KeptOnRequestForDebugging) {
  setenv("VORN_KEEP_MODEL_DIRS", "1", 1);
  libvorn_mil_t* program = libvorn_mil_compile(kProgram, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(program, nullptr) << libvorn_last_error();
  libvorn_mil_release(program);
  ASSERT_EQ(directories().size(), 1u);
  EXPECT_TRUE(fs::exists(directories()[0] / "model.mil"));

  setenv("VORN_KEEP_MODEL_DIRS", "0", 1);  // "0" is the same as unset
  program = libvorn_mil_compile(kProgram, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(program, nullptr) << libvorn_last_error();
  libvorn_mil_release(program);
  EXPECT_EQ(directories().size(), 1u);
}

}  // namespace
}  // namespace vorn::test
