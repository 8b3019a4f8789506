// 64-byte-aligned blocks for vector code. aligned_alloc wants a size that is
// a multiple of the alignment, so every request is rounded up here.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/neural_engine/alignment.h"

namespace vorn::neural_engine {

struct FreeAligned {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using AlignedBlock = std::unique_ptr<T, FreeAligned>;

// Null when memory is short.
template <class T>
AlignedBlock<T> allocate_aligned(size_t bytes) {
  size_t rounded = size_t(round_up_to_64(bytes));
  return AlignedBlock<T>(static_cast<T*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded)));
}

}  // namespace vorn::neural_engine
