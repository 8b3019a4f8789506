/*
 * Implements the surface-backed buffers and the pool that reuses them. create makes a surface at
 * least kMinSurfaceBytes long, or falls back to a 64-byte-aligned host block when surfaces are off
 * or creation fails. acquire hands out the most recently released idle buffer of exactly that
 * size, with its shape cleared, or creates a new one. release returns a buffer under its requested
 * size until max_idle_per_size buffers are idle for that size. Reads and writes check lengths
 * through copy_length and lock the surface around each copy. One mutex guards the idle map.
 */
#include "runtime/surface_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace vorn::runtime {

namespace {
// Bytes a copy covers: the whole tensor when shaped, else what the caller says.
size_t copy_length(const SurfaceBuffer& buffer, size_t len, const char* what) {
  size_t n = len;
  if (buffer.shaped) {
    // Shaped tensors hold 2 bytes per element. With channels 64 and seq 32 that is 4096 bytes: len
    // must be at least 4096, and any bytes beyond it are not copied.
    n = size_t(buffer.channels) * size_t(buffer.seq) * 2;
    if (len < n) {
      throw std::invalid_argument(std::string(what) + ": " + std::to_string(len) + " bytes given, tensor [1, " +
                                  std::to_string(buffer.channels) + ", 1, " + std::to_string(buffer.seq) +
                                  "] needs " + std::to_string(n));
    }
  }
  // Capacity comes from the storage, not from size. For a surface it is the allocation size the
  // surface reports, which was requested as at least kMinSurfaceBytes. An unshaped copy larger
  // than size can therefore still pass.
  if (n > buffer.capacity()) {
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(n) + " bytes do not fit a buffer of " +
                                std::to_string(buffer.capacity()));
  }
  return n;
}
}  // namespace

SurfaceBuffer::~SurfaceBuffer() {
  // A buffer not marked owns leaves its storage alone. Buffers made by the pool always set owns.
  if (!owns) return;
  if (surface) {
    iosurface::release(surface);
  } else {
    std::free(data);
  }
}

size_t SurfaceBuffer::capacity() const { return surface ? iosurface::alloc_size(surface) : size_t(size); }

void SurfaceBuffer::write(const void* src, size_t len) {
  write_with(len, [](void* storage, size_t n, const void* from) { std::memcpy(storage, from, n); }, src);
}

void SurfaceBuffer::write_with(size_t len, Fill fill, const void* context) {
  size_t n = copy_length(*this, len, "SurfaceBuffer::write");
  if (surface) {
    iosurface::lock(surface, 0);
    // data is refreshed from the locked surface on every write, so it holds the base address seen
    // at the latest lock.
    data = iosurface::base_address(surface);
    // A zero length still locks and unlocks the surface but never calls fill.
    if (n) fill(data, n, context);
    iosurface::unlock(surface, 0);
  } else if (n) {
    fill(data, n, context);
  }
}

void SurfaceBuffer::read(void* dst, size_t len) const {
  size_t n = copy_length(*this, len, "SurfaceBuffer::read");
  if (surface) {
    // Read-only lock: the copy only reads the surface.
    iosurface::lock(surface, iosurface::kLockReadOnly);
    if (n) std::memcpy(dst, iosurface::base_address(surface), n);
    iosurface::unlock(surface, iosurface::kLockReadOnly);
  } else if (n) {
    std::memcpy(dst, data, n);
  }
}

SurfacePool& SurfacePool::instance() {
  static SurfacePool pool;  // destroyed at exit, which frees the idle buffers
  return pool;
}

SurfacePool::~SurfacePool() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears the map under the lock. Destroying the idle buffers releases their surfaces or frees
  // their host blocks.
  idle_.clear();
}

SurfaceBufferPtr SurfacePool::create(uint64_t size) {
  auto buffer = std::make_unique<SurfaceBuffer>();
  buffer->size = size;
  buffer->owns = true;
  if (use_iosurface) {
    // The surface is one row of n one-byte elements, where n is at least kMinSurfaceBytes. A
    // request of 1000 bytes gets n = 49152, while size stays 1000 as the pool key.
    auto n = int64_t(std::max<uint64_t>(size, kMinSurfaceBytes));
    foundation::Dict properties{
        {iosurface::kWidth, foundation::Value(n)},         {iosurface::kHeight, foundation::Value(int64_t(1))},
        {iosurface::kBytesPerElement, foundation::Value(int64_t(1))}, {iosurface::kBytesPerRow, foundation::Value(n)},
        {iosurface::kAllocSize, foundation::Value(n)},     {iosurface::kPixelFormat, foundation::Value(int64_t(0))},
    };
    if (iosurface::SurfaceRef surface = iosurface::create(properties)) {
      buffer->surface = surface;
      // Locks once only to read the base address into data; each later write reads it again.
      iosurface::lock(surface, 0);
      buffer->data = iosurface::base_address(surface);
      iosurface::unlock(surface, 0);
      return buffer;
    }
  }
  void* block = nullptr;
  // The host fallback asks for one byte when size is 0. A failed allocation throws std::bad_alloc.
  if (posix_memalign(&block, 64, std::max<uint64_t>(size, 1)) != 0) throw std::bad_alloc();
  buffer->data = block;
  return buffer;
}

SurfaceBufferPtr SurfacePool::acquire(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idle_.find(size);
  if (it != idle_.end() && !it->second.empty()) {
    SurfaceBufferPtr buffer = std::move(it->second.back());  // the most recently released
    it->second.pop_back();
    // Shape fields left by the previous user are reset, but the bytes the buffer holds are not
    // cleared.
    buffer->shaped = false;
    buffer->channels = 0;
    buffer->seq = 0;
    buffer->row_bytes = 0;
    return buffer;
  }
  return create(size);
}

SurfaceBufferPtr SurfacePool::acquire_shaped(int32_t channels, int32_t seq, uint64_t size) {
  // Negative values are refused before the multiplication, which converts them to uint64_t.
  if (channels < 0 || seq < 0) {
    throw std::invalid_argument("SurfacePool::acquire_shaped: negative shape [1, " + std::to_string(channels) +
                                ", 1, " + std::to_string(seq) + "]");
  }
  uint64_t tensor_bytes = uint64_t(channels) * uint64_t(seq) * 2;
  // The pool key is the larger of the caller's size and the tensor bytes. Example: channels 8, seq
  // 16 and size 0 give a key of 256.
  SurfaceBufferPtr buffer = acquire(std::max(size, tensor_bytes));
  buffer->shaped = true;
  buffer->channels = channels;
  buffer->seq = seq;
  buffer->row_bytes = int64_t(seq) * 2;
  return buffer;
}

SurfaceBufferPtr SurfacePool::acquire_filled(const void* src, size_t len) {
  SurfaceBufferPtr buffer = acquire(len);
  buffer->write(src, len);  // a throw destroys the buffer instead of pooling it
  return buffer;
}

void SurfacePool::release(SurfaceBufferPtr& owner) {
  if (!owner) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] adds an empty list for a size not seen before. When the list is full, the buffer
  // stays with owner and is freed when owner is destroyed.
  auto& list = idle_[owner->size];
  if (list.size() < max_idle_per_size) list.push_back(std::move(owner));
}

size_t SurfacePool::idle_count(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idle_.find(size);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace vorn::runtime
