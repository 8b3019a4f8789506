// The process-wide cache as the C API uses it: hits share entries and skip
// compilation, keys separate weights and ndim, size accounting, eviction
// under a small budget, and handles that outlive the cache's references.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../api/api_test_support.h"
#include "core/compile_cache.h"
#include "core/handle.h"
#include "libvorn.h"
#include "runtime/ane_program.h"

namespace vorn::test {
namespace {

using core::CompileCache;

// What an entry is charged: the MIL text the runtime wrote to the program's
// model directory, plus 4096 bytes, plus its weights.
uint64_t text_cost(const libvorn_handle_t* handle) {
  // Only the text part of the cost is counted here. For a weighted entry, the cache also charges
  // the weight bytes on top of this value.
  return std::filesystem::file_size(handle->entry->program->model_dir + "/model.mil") + 4096;
}

size_t count_of(const std::string& text, const std::string& line) {
  size_t count = 0;
  // The search resumes one character past each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

class CacheApi : public ::testing::Test {
 protected:
  // Flushing first makes every test start from a cache of 0 bytes and 0 entries, whatever earlier
  // tests left behind.
  void SetUp() override {
    ASSERT_EQ(libvorn_available(), 1);
    libvorn_cache_flush();
  }
  void TearDown() override {
    // The default capacity is restored before the flush, so a small budget set by one test never
    // constrains the next.
    CompileCache::instance().set_capacity_for_testing(CompileCache::kDefaultCapacity);
    libvorn_cache_flush();
  }
};

TEST_F(CacheApi, SizeFollowsCompileAndFlushWhileHandlesKeepWorking) {
  EXPECT_EQ(libvorn_cache_size_bytes(), 0u);
  libvorn_handle_t* gelu = libvorn_compile(LIBVORN_OP_GELU, shape4(64, 256), nullptr, 0);
  ASSERT_NE(gelu, nullptr) << libvorn_last_error();
  const uint64_t gelu_cost = text_cost(gelu);
  EXPECT_GT(gelu_cost, 4096u);
  // With no weights, the whole cache size is this single entry's text cost.
  EXPECT_EQ(libvorn_cache_size_bytes(), gelu_cost);

  // Weights on an op without a weight file change the key and the cost only.
  std::vector<uint16_t> unused(64, 0x3C00);
  // The 128 bytes are the 64 fp16 values of `unused`.
  libvorn_handle_t* weighted = libvorn_compile(LIBVORN_OP_GELU, shape4(64, 256), unused.data(), 128);
  ASSERT_NE(weighted, nullptr) << libvorn_last_error();
  EXPECT_NE(weighted->entry.get(), gelu->entry.get());
  EXPECT_EQ(text_cost(weighted), gelu_cost);
  // Two entries with equal text cost, plus the 128 weight bytes charged to the second.
  EXPECT_EQ(libvorn_cache_size_bytes(), 2 * gelu_cost + 128);

  // The flush drops only the cache's references. Both handles still hold their entries, which is
  // why they can execute below.
  libvorn_cache_flush();
  EXPECT_EQ(libvorn_cache_size_bytes(), 0u);
  std::vector<uint16_t> in(64 * 256, float_to_half(1.0f)), out(64 * 256, 0);
  ASSERT_EQ(libvorn_execute(gelu, in.data(), out.data(), shape4(64, 256)), LIBVORN_OK)
      << libvorn_last_error();
  // 0.8411919906 is GELU of 1.0. The weighted handle must give the same result, because GELU reads
  // no weights.
  EXPECT_TRUE(close_to(out, std::vector<double>(64 * 256, 0.8411919906), 1e-2, 1e-2));
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(libvorn_execute(weighted, in.data(), out.data(), shape4(64, 256)), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(out, std::vector<double>(64 * 256, 0.8411919906), 1e-2, 1e-2));
  libvorn_release(gelu);
  libvorn_release(weighted);
}

TEST_F(CacheApi, HitSharesTheEntryAndSkipsCompilation) {
  std::vector<uint16_t> w = random_half(32 * 32, -1, 1, 5);
  LogCapture capture;
  libvorn_handle_t* first = libvorn_compile(LIBVORN_OP_MATMUL, shape4(32, 16), w.data(), w.size() * 2);
  libvorn_handle_t* second = libvorn_compile(LIBVORN_OP_MATMUL, shape4(32, 16), w.data(), w.size() * 2);
  // Flipping the lowest bit of a single fp16 weight is enough to change the weights hash and so
  // the key.
  w[7] ^= 1;  // one bit of the weights: a different key
  libvorn_handle_t* other = libvorn_compile(LIBVORN_OP_MATMUL, shape4(32, 16), w.data(), w.size() * 2);
  const std::string log = capture.finish();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->entry.get(), second->entry.get());
  EXPECT_NE(first->entry.get(), other->entry.get());
  // Two compilations are expected, for `first` and `other`, and one hit, for `second`.
  EXPECT_EQ(count_of(log, "[libvorn:DEBUG] compiled op=0 backend=ANE\n"), 2u) << log;
  EXPECT_EQ(count_of(log, "[libvorn:DEBUG] cache hit op=0\n"), 1u) << log;
  for (auto* h : {first, second, other}) libvorn_release(h);
}

TEST_F(CacheApi, ShapesDifferingOnlyInNdimAreDifferentKeys) {
  libvorn_handle_t* four = libvorn_compile(LIBVORN_OP_SILU, libvorn_shape_t{{1, 16, 1, 32}, 4}, nullptr, 0);
  // Identical dims; only ndim differs, 4 versus 5.
  libvorn_handle_t* five = libvorn_compile(LIBVORN_OP_SILU, libvorn_shape_t{{1, 16, 1, 32}, 5}, nullptr, 0);
  ASSERT_NE(four, nullptr);
  ASSERT_NE(five, nullptr);
  EXPECT_NE(four->entry.get(), five->entry.get());
  EXPECT_EQ(CompileCache::instance().entry_count(), 2u);
  libvorn_release(four);
  libvorn_release(five);
}

TEST_F(CacheApi, LayerNormSplitsItsWeightsIntoGammaAndBeta) {
  // 256 bytes are 128 fp16 values, which is 2C for C = 64.
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_LAYER_NORM, shape4(64, 16), bytes.data(), 256);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  const auto& files = handle->entry->program->weights;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "gamma.bin");
  EXPECT_EQ(files[1].name, "beta.bin");
  ASSERT_EQ(files[0].bytes.size(), 256u);
  ASSERT_EQ(files[1].bytes.size(), 256u);
  // Each weight file is 256 bytes long, and the caller's bytes are compared against its last 128.
  // gamma receives the first half of the input and beta the second.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 128, files[0].bytes.begin() + 128));
  EXPECT_TRUE(std::equal(bytes.begin() + 128, bytes.end(), files[1].bytes.begin() + 128));
  libvorn_release(handle);
}

TEST_F(CacheApi, SmallBudgetEvictsLeastRecentlyUsedAndHandlesSurvive) {
  // The cost of one of the programs below, measured on a first compile:
  // their texts differ only in two-digit values of S.
  libvorn_handle_t* probe = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 16), nullptr, 0);
  ASSERT_NE(probe, nullptr) << libvorn_last_error();
  const uint64_t cost = text_cost(probe);
  libvorn_release(probe);
  libvorn_cache_flush();
  CompileCache::instance().set_capacity_for_testing(2 * cost);
  libvorn_handle_t* a = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 16), nullptr, 0);
  libvorn_handle_t* b = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 32), nullptr, 0);
  // Compiling a again and releasing it at once is a hit that makes a the most recently used entry.
  // That leaves b as the eviction victim.
  libvorn_release(libvorn_compile(LIBVORN_OP_SILU, shape4(16, 16), nullptr, 0));  // a is now recent
  libvorn_handle_t* c = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 48), nullptr, 0);  // evicts b
  ASSERT_TRUE(a && b && c) << libvorn_last_error();
  // b and c cost the same as the probe, because their texts differ only in the digits of S.
  EXPECT_EQ(text_cost(b), cost);
  EXPECT_EQ(text_cost(c), cost);
  EXPECT_EQ(libvorn_cache_size_bytes(), 2 * cost);

  LogCapture capture;
  libvorn_handle_t* a2 = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 16), nullptr, 0);
  // b was evicted, so this call compiles again. With a and the new b in the cache, c becomes the
  // entry that is evicted.
  libvorn_handle_t* b2 = libvorn_compile(LIBVORN_OP_SILU, shape4(16, 32), nullptr, 0);  // evicts c
  const std::string log = capture.finish();
  EXPECT_EQ(count_of(log, "cache hit op=9\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "compiled op=9 backend=ANE\n"), 1u) << log;
  EXPECT_EQ(a2->entry.get(), a->entry.get());
  EXPECT_NE(b2->entry.get(), b->entry.get());

  // The evicted entries still run for the handles that hold them.
  std::vector<uint16_t> in(16 * 32, float_to_half(2.0f)), out(16 * 32, 0);
  // b is no longer in the cache but still runs through its handle. The expected value is SiLU of
  // 2, that is 2 / (1 + e^-2).
  ASSERT_EQ(libvorn_execute(b, in.data(), out.data(), shape4(16, 32)), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(out, std::vector<double>(16 * 32, 2.0 / (1.0 + std::exp(-2.0))), 1e-2, 1e-2));
  std::vector<uint16_t> in48(16 * 48, float_to_half(2.0f)), out48(16 * 48, 0);
  ASSERT_EQ(libvorn_execute(c, in48.data(), out48.data(), shape4(16, 48)), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(out48, std::vector<double>(16 * 48, 2.0 / (1.0 + std::exp(-2.0))), 1e-2, 1e-2));
  // The handles are released only after both evicted entries have run.
  for (auto* h : {a, b, c, a2, b2}) libvorn_release(h);
}

}  // namespace
}  // namespace vorn::test
