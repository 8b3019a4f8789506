/*
 * Implements reference-counted, zero-filled, 64-byte-aligned buffers sized from a properties
 * dictionary, with separate read and write lock counters. create computes the size, allocates the
 * buffer and counts the surface as live. release frees the memory and the Surface when the last
 * reference goes, and lowers the live count. Locks are only counters: nothing blocks, and unlock
 * refuses to take a counter below zero.
 */
#include "platform/iosurface/iosurface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vorn::iosurface {

struct Surface {
  void* base = nullptr;
  size_t alloc_size = 0;
  std::atomic<int64_t> references{1};
  std::atomic<int64_t> write_locks{0};
  std::atomic<int64_t> read_locks{0};
};

namespace {
// A missing key, or a value that as_int rejects with ObjcException, reads as 0, which create
// treats as not given.
int64_t property(const foundation::Dict& properties, const char* key) {
  auto it = properties.find(key);
  if (it == properties.end()) return 0;
  try {
    return it->second.as_int();
  } catch (const foundation::ObjcException&) {
    return 0;
  }
}
// 2^40 bytes is the largest allocation create accepts.
constexpr int64_t kLargestSurface = int64_t(1) << 40;
}  // namespace

namespace {
// Surfaces created and not yet freed: a soak or leak check reads it.
std::atomic<int64_t> live_surfaces{0};
}  // namespace

SurfaceRef create(const foundation::Dict& properties) {
  int64_t width = property(properties, kWidth);
  int64_t height = property(properties, kHeight);
  int64_t per_element = property(properties, kBytesPerElement);
  int64_t per_row = property(properties, kBytesPerRow);
  int64_t size = property(properties, kAllocSize);
  if (height <= 0) height = 1;
  // Products of caller-given sizes must not wrap into a small allocation.
  if (per_row <= 0 && __builtin_mul_overflow(width, per_element > 0 ? per_element : 1, &per_row)) return nullptr;
  // With per_row 400 and height 0, which is raised to 1 above, size becomes 400.
  if (size <= 0 && __builtin_mul_overflow(per_row, height, &size)) return nullptr;
  if (size <= 0 || size > kLargestSurface) return nullptr;
  void* base = nullptr;
  // Rounds the size up to a multiple of 64 for posix_memalign, while alloc_size keeps the
  // requested figure. A request of 400 allocates 448 but reports 400.
  size_t rounded = (size_t(size) + 63) & ~size_t(63);
  if (posix_memalign(&base, 64, rounded) != 0) return nullptr;
  std::memset(base, 0, rounded);
  auto* s = new Surface;
  s->base = base;
  s->alloc_size = size_t(size);
  live_surfaces.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void retain(SurfaceRef surface) {
  if (surface) surface->references.fetch_add(1, std::memory_order_relaxed);
}

void release(SurfaceRef surface) {
  if (!surface) return;
  // fetch_sub returns the old count, so 1 means this call dropped the last reference.
  if (surface->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::free(surface->base);
    delete surface;
    live_surfaces.fetch_sub(1, std::memory_order_relaxed);
  }
}

int64_t live_surface_count() { return live_surfaces.load(std::memory_order_relaxed); }

int64_t retain_count(SurfaceRef surface) {
  return surface ? surface->references.load(std::memory_order_relaxed) : 0;
}

namespace {
std::atomic<int64_t>& locks_of(SurfaceRef surface, uint32_t options) {
  return (options & kLockReadOnly) ? surface->read_locks : surface->write_locks;
}
}  // namespace

int lock(SurfaceRef surface, uint32_t options) {
  if (!surface) return -1;
  locks_of(surface, options).fetch_add(1, std::memory_order_acquire);
  return 0;
}

int unlock(SurfaceRef surface, uint32_t options) {
  if (!surface) return -1;
  auto& locks = locks_of(surface, options);
  int64_t current = locks.load(std::memory_order_relaxed);
  do {
    if (current <= 0) return -1;  // no lock of this kind is held
  } while (!locks.compare_exchange_weak(current, current - 1, std::memory_order_release,
                                        std::memory_order_relaxed));
  return 0;
}

void* base_address(SurfaceRef surface) { return surface ? surface->base : nullptr; }
size_t alloc_size(SurfaceRef surface) { return surface ? surface->alloc_size : 0; }

}  // namespace vorn::iosurface
