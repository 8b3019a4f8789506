// Pool buffers taken for one call, given back on every path out of it.
#pragma once

#include <vector>

#include "runtime/surface_pool.h"

namespace vorn::core {

class PoolLease {
 public:
  enum class ReturnOrder { kLastFirst, kFirstFirst };

  explicit PoolLease(ReturnOrder order = ReturnOrder::kLastFirst)
      : pool_(runtime::SurfacePool::instance()), order_(order) {
    buffers_.reserve(4);  // a single op takes two or three: one allocation, not one per buffer
  }
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease() {
    if (order_ == ReturnOrder::kLastFirst) {
      for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) pool_.release(*it);
    } else {
      for (auto& buffer : buffers_) pool_.release(buffer);
    }
  }

  runtime::SurfaceBuffer& acquire(uint64_t size) { return keep(pool_.acquire(size)); }
  runtime::SurfaceBuffer& acquire_filled(const void* src, size_t len) {
    return keep(pool_.acquire_filled(src, len));
  }

 private:
  runtime::SurfaceBuffer& keep(runtime::SurfaceBufferPtr buffer) {
    buffers_.push_back(std::move(buffer));
    return *buffers_.back();
  }

  runtime::SurfacePool& pool_;
  ReturnOrder order_;
  std::vector<runtime::SurfaceBufferPtr> buffers_;
};

}  // namespace vorn::core
