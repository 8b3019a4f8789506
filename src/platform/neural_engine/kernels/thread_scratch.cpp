#include "platform/neural_engine/kernels/thread_scratch.h"

#include <cstring>

namespace vorn::neural_engine {

void* ThreadScratch::get(size_t bytes) {
  const bool shrink = capacity_ > keep_bytes_ && bytes <= keep_bytes_;
  if (bytes > capacity_ || shrink || !block_) {  // a request of 0 bytes gets a block too
    block_.reset();  // before the new one, so the two never coexist
    capacity_ = 0;
    block_ = allocate_aligned<uint8_t>(bytes);
    if (!block_) return nullptr;
    capacity_ = bytes;
    if (zeroed_) std::memset(block_.get(), 0, bytes);
  }
  return block_.get();
}

void ThreadScratch::trim() {
  if (capacity_ <= keep_bytes_) return;
  block_.reset();
  capacity_ = 0;
}

}  // namespace vorn::neural_engine
