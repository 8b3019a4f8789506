/*
 * Checks the buffer pool's contract through its public calls. Requests below kMinSurfaceBytes get
 * a surface of that minimum size but keep their requested size as the reuse key. `release` files a
 * buffer under its size, keeps at most four idle per size and returns them most recent first,
 * clearing the caller's pointer only when it keeps the buffer. Shaped buffers limit copies to the
 * tensor's bytes. With surfaces turned off, buffers use aligned host memory, and every copy that
 * would overrun the storage or the caller's buffer throws `invalid_argument` first.
 */
#include "runtime/surface_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::runtime {
namespace {

// Each test uses a pool of its own so that counts do not depend on other tests.
TEST(SurfacePool, SizesBelowTheMinimumShareASurfaceSizeButNotAKey) {
  SurfacePool pool;
  // Both requests fall below kMinSurfaceBytes, so they show how the allocation size and the pool
  // key can differ.
  SurfaceBufferPtr zero = pool.acquire(0), thousand = pool.acquire(1000);
  ASSERT_TRUE(zero->surface && thousand->surface);
  EXPECT_EQ(iosurface::alloc_size(zero->surface), kMinSurfaceBytes);
  EXPECT_EQ(iosurface::alloc_size(thousand->surface), kMinSurfaceBytes);
  // `size` holds what the caller asked for, not the rounded-up allocation.
  EXPECT_EQ(zero->size, 0u);
  EXPECT_EQ(thousand->size, 1000u);
  // For a surface-backed buffer, `data` is the surface's base address.
  EXPECT_EQ(iosurface::base_address(zero->surface), zero->data);
  const void* zero_data = zero->data;
  const void* thousand_data = thousand->data;
  // `release` takes the owner by reference and empties it once the pool keeps the buffer.
  pool.release(zero);
  pool.release(thousand);
  EXPECT_FALSE(zero);
  // The two buffers share a surface size but go to two separate idle lists, one for 0 and one for
  // 1000.
  EXPECT_EQ(pool.idle_count(0), 1u);
  EXPECT_EQ(pool.idle_count(1000), 1u);
  // Reuse matches the exact requested size, so each buffer comes back only to a request of its own
  // size.
  EXPECT_EQ(pool.acquire(1000)->data, thousand_data);
  EXPECT_EQ(pool.acquire(0)->data, zero_data);
  // Above the minimum, the surface is allocated at exactly the requested size.
  EXPECT_EQ(iosurface::alloc_size(pool.acquire(100000)->surface), 100000u);
}

TEST(SurfacePool, KeepsAtMostFourIdleBuffersPerSize) {
  SurfacePool pool;
  std::vector<SurfaceBufferPtr> buffers;
  for (int i = 0; i < 5; ++i) buffers.push_back(pool.acquire(4096));
  for (int i = 0; i < 4; ++i) {
    pool.release(buffers[i]);
    EXPECT_FALSE(buffers[i]);
  }
  // Four idle 4096-byte buffers already fill the list, so this release is refused.
  pool.release(buffers[4]);
  ASSERT_TRUE(buffers[4]);  // the owner keeps the fifth and destroys it
  EXPECT_EQ(pool.idle_count(4096), 4u);
  SurfaceBufferPtr none;
  pool.release(none);  // a null owner is ignored
}

TEST(SurfacePool, MostRecentlyReleasedComesBackFirstAndDistinctWhenHeld) {
  SurfacePool pool;
  SurfaceBufferPtr a = pool.acquire(2048), b = pool.acquire(2048);
  EXPECT_NE(a->data, b->data);
  EXPECT_NE(a->surface, b->surface);
  const void* b_data = b->data;
  pool.release(a);
  pool.release(b);
  // The last released buffer, b, is the first handed out again.
  EXPECT_EQ(pool.acquire(2048)->data, b_data);
}

TEST(SurfacePool, ShapedCopiesCoverExactlyTheTensor) {
  SurfacePool pool;
  // The tensor takes 64 × 32 × 2 = 4096 bytes, the same rule that gives 2 × 16 × 2 = 64 bytes
  // further down; the size argument of 0 adds nothing.
  SurfaceBufferPtr buffer = pool.acquire_shaped(64, 32, 0);
  EXPECT_EQ(buffer->size, 4096u);
  EXPECT_TRUE(buffer->shaped);
  EXPECT_EQ(buffer->row_bytes, 64);
  auto* storage = static_cast<uint8_t*>(buffer->data);
  // Marks the storage beyond the tensor so that any copy past byte 4095 would show.
  std::memset(storage, 0xee, 8192);
  std::vector<uint8_t> source(8192, 0x11), sink(8192, 0x22);
  buffer->write(source.data(), source.size());  // a larger length copies the tensor only
  EXPECT_EQ(storage[4095], 0x11);
  EXPECT_EQ(storage[4096], 0xee);
  // The read also stops at the tensor's 4096 bytes, so the sink keeps its 0x22 from byte 4096 on.
  buffer->read(sink.data(), sink.size());
  EXPECT_EQ(sink[4095], 0x11);
  EXPECT_EQ(sink[4096], 0x22);

  // Reused, the buffer comes back unshaped: lengths are the caller's again.
  const void* data = buffer->data;
  pool.release(buffer);
  // A shaped buffer is filed under its size, 4096, so a plain request of that size gets it back.
  SurfaceBufferPtr again = pool.acquire(4096);
  ASSERT_EQ(again->data, data);
  EXPECT_FALSE(again->shaped);
  EXPECT_EQ(again->channels, 0);
  std::memset(again->data, 0xee, 4096);
  // An unshaped buffer copies exactly the caller's length: 1000 bytes here and no more.
  again->write(source.data(), 1000);
  EXPECT_EQ(static_cast<uint8_t*>(again->data)[999], 0x11);
  EXPECT_EQ(static_cast<uint8_t*>(again->data)[1000], 0xee);
  // The tensor of 4 × 16 × 2 = 128 bytes is smaller than 1000, so the size comes to 1000.
  EXPECT_EQ(pool.acquire_shaped(4, 16, 1000)->size, 1000u);  // the larger of size and tensor
  // A negative dimension is rejected before anything is allocated.
  EXPECT_THROW(pool.acquire_shaped(-1, 16, 0), std::invalid_argument);
}

TEST(SurfacePool, HostMemoryFallbackWithoutSurfaces) {
  SurfacePool pool;
  // Must be set before acquiring; buffers made after this use host memory.
  pool.use_iosurface = false;
  SurfaceBufferPtr buffer = pool.acquire_filled("abcdef", 6);
  EXPECT_EQ(buffer->surface, nullptr);
  EXPECT_TRUE(buffer->owns);
  // Host memory is 64-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data) % 64, 0u);
  // Without a surface there is no minimum, so the capacity is exactly the 6 bytes asked for.
  EXPECT_EQ(buffer->capacity(), 6u);
  char out[6];
  buffer->read(out, 6);
  EXPECT_EQ(std::memcmp(out, "abcdef", 6), 0);
}

// Copies that would run past the storage, or past the caller's own buffer for
// a shaped tensor, are refused before any byte moves.
TEST(SurfacePool, CopiesOutOfBoundsAreRefused) {
  SurfacePool pool;
  pool.use_iosurface = false;
  SurfaceBufferPtr host = pool.acquire(100);
  std::vector<uint8_t> big(200, 1);
  // One byte past the 100-byte host buffer is refused in both directions, while exactly 100 bytes
  // is accepted.
  EXPECT_THROW(host->write(big.data(), 101), std::invalid_argument);
  EXPECT_THROW(host->read(big.data(), 101), std::invalid_argument);
  host->write(big.data(), 100);

  SurfaceBufferPtr shaped = pool.acquire_shaped(2, 16, 0);  // 64 bytes
  std::vector<uint8_t> small(63, 1);
  // Here the caller's buffer is one byte short of the 64-byte tensor, so both copies are refused.
  EXPECT_THROW(shaped->write(small.data(), small.size()), std::invalid_argument);
  EXPECT_THROW(shaped->read(small.data(), small.size()), std::invalid_argument);

  SurfacePool surfaces;
  // The pool still has surfaces on, so this 10-byte request is backed by a full kMinSurfaceBytes
  // surface.
  SurfaceBufferPtr surface = surfaces.acquire(10);
  std::vector<uint8_t> huge(kMinSurfaceBytes + 1, 1);
  EXPECT_THROW(surface->write(huge.data(), huge.size()), std::invalid_argument);
  surface->write(huge.data(), kMinSurfaceBytes);  // the whole surface is usable
}

TEST(SurfacePool, BoundsOfFilledBuffers) {
  SurfacePool pool;
  pool.use_iosurface = false;
  // Lengths on either side of 64 and just past 4096 exercise the edges of aligned host
  // allocations.
  for (size_t len : {size_t(1), size_t(63), size_t(65), size_t(4097)}) {
    std::vector<uint8_t> source(len, uint8_t(len));
    SurfaceBufferPtr buffer = pool.acquire_filled(source.data(), len);
    std::vector<uint8_t> back(len);
    buffer->read(back.data(), len);
    EXPECT_EQ(back, source);
    pool.release(buffer);
  }
}

TEST(SurfacePool, InstanceIsOneProcessWidePool) {
  EXPECT_EQ(&SurfacePool::instance(), &SurfacePool::instance());
  // The shared pool starts with surfaces on and a cap of four idle buffers per size.
  EXPECT_TRUE(SurfacePool::instance().use_iosurface);
  EXPECT_EQ(SurfacePool::instance().max_idle_per_size, 4u);
}

// Threads acquire and release buffers of mixed sizes: no buffer is ever held
// by two owners at once, and every buffer that comes back is one the pool
// handed out.
TEST(SurfacePool, ConcurrentAcquireAndReleaseKeepsOneOwnerPerBuffer) {
  SurfacePool pool;
  const uint64_t sizes[] = {100, 49152, 70000};
  std::mutex held_mutex;
  std::set<const void*> held, seen;
  std::atomic<int> faults{0};
  // Records a buffer as held; if another owner already holds its data pointer, the insert fails
  // and the test counts a fault.
  auto take = [&](const SurfaceBufferPtr& b) {
    std::lock_guard<std::mutex> lock(held_mutex);
    if (!held.insert(b->data).second) faults++;
    seen.insert(b->data);
  };
  auto give_back = [&](const SurfaceBufferPtr& b) {
    std::lock_guard<std::mutex> lock(held_mutex);
    held.erase(b->data);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        SurfaceBufferPtr a = pool.acquire(sizes[(t + i) % 3]);
        // A 64-byte shaped tensor sized to one of the listed sizes, so shaped and plain buffers
        // share the same idle lists.
        SurfaceBufferPtr b = pool.acquire_shaped(2, 16, sizes[(t + 2 * i) % 3]);
        take(a);
        take(b);
        std::vector<uint8_t> mine(64, uint8_t(t * 31 + i)), back(64);
        a->write(mine.data(), 64);
        b->write(mine.data(), 64);
        // Yields while both buffers are held, so another owner of the same storage would overwrite
        // the pattern before it is read back.
        std::this_thread::yield();
        a->read(back.data(), 64);
        if (back != mine) faults++;
        b->read(back.data(), 64);
        if (back != mine) faults++;
        // Removes the pointers from `held` before releasing, because `release` may empty a and b,
        // and another thread may take the same buffer right after.
        give_back(a);
        give_back(b);
        pool.release(a);
        pool.release(b);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  // Draining each size hands back only buffers that `take` has already seen and leaves the list
  // empty.
  for (uint64_t size : sizes) {
    size_t idle = pool.idle_count(size);
    EXPECT_GE(idle, 1u);
    EXPECT_LE(idle, 4u);
    std::vector<SurfaceBufferPtr> drained;
    for (size_t k = 0; k < idle; ++k) {
      drained.push_back(pool.acquire(size));
      EXPECT_EQ(seen.count(drained.back()->data), 1u);
    }
    EXPECT_EQ(pool.idle_count(size), 0u);
  }

  // Six owners release at once: four buffers stay idle, two owners keep theirs.
  std::atomic<int> arrived{0}, kept{0};
  threads.clear();
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Every thread holds its buffer until all six have one, so there are six distinct buffers.
      // The six releases then compete for four idle slots.
      SurfaceBufferPtr b = pool.acquire(555);
      arrived++;
      while (arrived.load() < 6) std::this_thread::yield();
      pool.release(b);
      if (b) kept++;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.idle_count(555), 4u);
  EXPECT_EQ(kept.load(), 2);
}

}  // namespace
}  // namespace vorn::runtime
