// The keep policy of per-thread scratch: grown blocks are kept up to the
// limit, a block above it is released at the end of its use or at the next
// request within the limit, and zeroed scratch starts all zero when grown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/neural_engine/kernels/thread_scratch.h"

namespace vorn::neural_engine {
namespace {

TEST(ThreadScratch, KeepsBlocksUpToItsLimitAndReleasesLargerOnes) {
  ThreadScratch scratch(4096);
  void* small = scratch.get(1000);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
  EXPECT_EQ(scratch.get(500), small) << "a smaller request reuses the block";
  scratch.trim();
  EXPECT_EQ(scratch.capacity(), 1000u) << "within the limit the block stays after its use";
  EXPECT_EQ(scratch.get(1000), small);

  ASSERT_NE(scratch.get(8192), nullptr);
  EXPECT_EQ(scratch.capacity(), 8192u);
  ASSERT_NE(scratch.get(100), nullptr);
  EXPECT_EQ(scratch.capacity(), 100u) << "a block above the limit goes at the next request within it";
  ASSERT_NE(scratch.get(8192), nullptr);
  scratch.trim();
  EXPECT_EQ(scratch.capacity(), 0u) << "a block above the limit goes when its use ends";
}

TEST(ThreadScratch, ZeroedScratchIsZeroWhenGrown) {
  ThreadScratch scratch(ThreadScratch::kKeepAll, /*zeroed=*/true);
  auto* a = static_cast<uint8_t*>(scratch.get(256));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xAB, 256);
  auto* b = static_cast<uint8_t*>(scratch.get(200000));
  ASSERT_NE(b, nullptr);
  for (size_t i = 0; i < 200000; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
  scratch.trim();
  EXPECT_EQ(scratch.capacity(), 200000u) << "grow-only: nothing goes";
}

}  // namespace
}  // namespace vorn::neural_engine
