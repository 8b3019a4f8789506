/*
 * Exercises the surface wrapper. create derives a size from an explicit allocation size, from
 * width times bytes per element times height, or from row bytes times height, and refuses
 * negative, non-numeric, oversized or wrapping values. Created surfaces are checked to start
 * 64-byte aligned and zeroed. Retain and release move a count, null handles give null, zero or -1,
 * and each unlock must match a held lock of the same kind.
 */
#include "platform/iosurface/iosurface.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn::iosurface {
namespace {

using foundation::Dict;
using foundation::Value;

struct CreationCase {
  const char* what;
  Dict properties;
  size_t alloc_size;  // 0: creation fails
};

TEST(IOSurface, CreationSizesFromProperties) {
  // 2^62 + 1 times 4 is 2^64 + 4, which wraps to 4 in 64-bit arithmetic; both wrap cases must fail
  // rather than make a 4-byte surface.
  const int64_t huge = int64_t(1) << 62;
  const CreationCase cases[] = {
      {"alloc size", {{kAllocSize, Value(49152)}}, 49152},
      {"the pool's six properties",
       {{kWidth, Value(1000)}, {kHeight, Value(1)}, {kBytesPerElement, Value(1)}, {kBytesPerRow, Value(1000)},
        {kAllocSize, Value(1000)}, {kPixelFormat, Value(0)}},
       1000},
      {"width x element x height", {{kWidth, Value(10)}, {kBytesPerElement, Value(4)}, {kHeight, Value(3)}}, 120},
      {"row bytes x height", {{kBytesPerRow, Value(64)}, {kHeight, Value(2)}}, 128},
      {"unsigned alloc size", {{kAllocSize, Value(uint64_t(4096))}}, 4096},
      {"nothing", {}, 0},
      {"negative", {{kAllocSize, Value(-5)}}, 0},
      {"not a number", {{kAllocSize, Value("4096")}}, 0},
      {"beyond the largest surface", {{kAllocSize, Value(int64_t(1) << 41)}}, 0},
      {"width x element wraps", {{kWidth, Value(huge + 1)}, {kBytesPerElement, Value(4)}}, 0},
      {"row bytes x height wraps", {{kBytesPerRow, Value(huge + 1)}, {kHeight, Value(4)}}, 0},
  };
  for (const auto& c : cases) {
    SurfaceRef s = create(c.properties);
    if (c.alloc_size == 0) {
      EXPECT_EQ(s, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(alloc_size(s), c.alloc_size) << c.what;
    auto base = reinterpret_cast<uintptr_t>(base_address(s));
    // Every created surface starts on a 64-byte boundary and holds only zero bytes.
    EXPECT_EQ(base % 64, 0u) << c.what;
    const auto* bytes = static_cast<const uint8_t*>(base_address(s));
    bool zero = true;
    for (size_t i = 0; i < c.alloc_size; ++i) zero &= bytes[i] == 0;
    EXPECT_TRUE(zero) << c.what;
    release(s);
  }
}

TEST(IOSurface, ReferencesAndNullHandling) {
  SurfaceRef s = create({{kAllocSize, Value(100)}});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(retain_count(s), 1);
  retain(s);
  EXPECT_EQ(retain_count(s), 2);
  release(s);
  EXPECT_EQ(retain_count(s), 1);
  // This release drops the count from 1; s is not touched after it.
  release(s);
  release(nullptr);
  EXPECT_EQ(base_address(nullptr), nullptr);
  EXPECT_EQ(alloc_size(nullptr), 0u);
  EXPECT_EQ(lock(nullptr, 0), -1);
  EXPECT_EQ(unlock(nullptr, 0), -1);
}

TEST(IOSurface, UnlockMustMatchAHeldLockOfTheSameKind) {
  SurfaceRef s = create({{kAllocSize, Value(100)}});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(unlock(s, 0), -1);
  EXPECT_EQ(lock(s, kLockReadOnly), 0);
  EXPECT_EQ(unlock(s, 0), -1);  // a read-only lock is not a write lock
  EXPECT_EQ(unlock(s, kLockReadOnly), 0);
  EXPECT_EQ(unlock(s, kLockReadOnly), -1);
  // Write locks nest: two locks need two unlocks, and a third unlock finds none held.
  EXPECT_EQ(lock(s, 0), 0);
  EXPECT_EQ(lock(s, 0), 0);
  EXPECT_EQ(unlock(s, 0), 0);
  EXPECT_EQ(unlock(s, 0), 0);
  EXPECT_EQ(unlock(s, 0), -1);
  release(s);
}

}  // namespace
}  // namespace vorn::iosurface
