// Byte buffers backed by surfaces, and the process-wide pool that reuses them
// by exact requested size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/iosurface/iosurface.h"

namespace vorn::runtime {

inline constexpr size_t kMinSurfaceBytes = 49152;  // 0xC000

struct SurfaceBuffer {
  void* data = nullptr;
  uint64_t size = 0;  // the size it was requested for: the pool's key
  bool owns = false;
  iosurface::SurfaceRef surface = nullptr;  // null when it fell back to host memory
  bool shaped = false;
  int32_t channels = 0;
  int32_t seq = 0;
  int64_t row_bytes = 0;

  SurfaceBuffer() = default;
  SurfaceBuffer(const SurfaceBuffer&) = delete;
  SurfaceBuffer& operator=(const SurfaceBuffer&) = delete;
  ~SurfaceBuffer();

  // Copies len bytes (channels * seq * 2 when shaped) in or out of the
  // storage. Throws std::invalid_argument instead of touching memory beyond
  // the storage or beyond the caller's len bytes.
  void write(const void* src, size_t len);
  void read(void* dst, size_t len) const;
  // As write, with the len bytes made in place by fill(storage, len, context)
  // instead of copied: a conversion lands straight in the storage.
  using Fill = void (*)(void* storage, size_t len, const void* context);
  void write_with(size_t len, Fill fill, const void* context);
  // Bytes the storage holds: the surface's allocation size, or size for a host block.
  size_t capacity() const;
};
using SurfaceBufferPtr = std::unique_ptr<SurfaceBuffer>;

class SurfacePool {
 public:
  static SurfacePool& instance();

  SurfaceBufferPtr acquire(uint64_t size);
  // Throws std::invalid_argument for a negative shape.
  SurfaceBufferPtr acquire_shaped(int32_t channels, int32_t seq, uint64_t size);
  SurfaceBufferPtr acquire_filled(const void* src, size_t len);
  // Takes the buffer back when fewer than max_idle_per_size are idle for its
  // size (the owner becomes null); otherwise the owner keeps it.
  void release(SurfaceBufferPtr& owner);

  size_t idle_count(uint64_t size);  // for tests

  SurfacePool() = default;
  ~SurfacePool();

  bool use_iosurface = true;
  size_t max_idle_per_size = 4;

 private:
  SurfaceBufferPtr create(uint64_t size);
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<SurfaceBufferPtr>> idle_;  // the last released at the back
};

}  // namespace vorn::runtime
