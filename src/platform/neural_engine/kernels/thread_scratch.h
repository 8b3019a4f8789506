// Scratch memory a thread keeps between uses: allocating a block of megabytes
// afresh costs a page fault per page on every call, and small shapes would
// spend more on that than on their arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/neural_engine/kernels/aligned_memory.h"

namespace vorn::neural_engine {

// One block that grows to the largest request and is kept while it holds at
// most keep_bytes; a larger block serves its use and is released when the
// use ends (trim) or at the next request that fits the limit. Not shared:
// declare it thread_local, one per purpose.
class ThreadScratch {
 public:
  static constexpr size_t kKeepAll = SIZE_MAX;  // grow-only: for uses bounded by their own block sizes

  // `zeroed`: a grown block starts all zero, so that lanes computed past a
  // short run (and never stored) read defined values.
  explicit ThreadScratch(size_t keep_bytes, bool zeroed = false) : keep_bytes_(keep_bytes), zeroed_(zeroed) {}

  // At least `bytes` bytes (never null for 0), 64-byte aligned, valid until
  // the next call; null when memory is short.
  void* get(size_t bytes);
  // Ends a use: a block above the keep limit goes now.
  void trim();
  size_t capacity() const { return capacity_; }

 private:
  AlignedBlock<uint8_t> block_;
  size_t capacity_ = 0;
  size_t keep_bytes_;
  bool zeroed_;
};

}  // namespace vorn::neural_engine
