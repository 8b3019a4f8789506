// The bytes of constants a program holds after folding (literals, weights and
// folded operations), held against the program's limit while it is checked.
#pragma once

#include <cstdint>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/limits/program_limits.h"

namespace vorn::neural_engine::frontend {

class ConstantBudget {
 public:
  explicit ConstantBudget(uint64_t limit) : limit_(limit) {}
  // Fails at `loc` when `bytes` more would not fit; counts nothing. Called
  // before a constant is built, so that an oversized one is never allocated.
  void require_room(uint64_t bytes, SourceLoc loc) const {
    if (bytes > limit_ || used_ > limit_ - bytes) {
      const uint64_t total = bytes > UINT64_MAX - used_ ? UINT64_MAX : used_ + bytes;
      fail_at(loc, limit_message("constants after folding", total, limit_, kConstantLimitSetting));
    }
  }
  void charge(uint64_t bytes, SourceLoc loc) {
    require_room(bytes, loc);
    used_ += bytes;
  }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

}  // namespace vorn::neural_engine::frontend
