// Column-block execution: a plan of several steps whose operations never mix
// columns (elementwise chains, and reductions, softmax and layer_norm along
// other axes than the last) runs one block of columns at a time. The block's
// inputs are gathered into small buffers, every step runs on [.., W] shapes
// whose intermediates stay in cache, and the outputs are scattered back. The
// same kernels run in the same order on each column, so results are the
// same bits as running the whole plan at once.
#pragma once

#include <memory>
#include <vector>

#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

class PlanProgram;

class ColumnBlocks {
 public:
  // Null when the plan does not qualify or would not gain from blocking.
  static std::unique_ptr<ColumnBlocks> make(const Plan& plan);
  ~ColumnBlocks();

  uint64_t workspace_bytes() const { return workspace_bytes_ * workers_; }
  void run(void* const* inputs, void* const* outputs, uint8_t* workspace) const;

 private:
  ColumnBlocks() = default;
  void run_block(int64_t block, void* const* inputs, void* const* outputs, uint8_t* workspace) const;

  int64_t columns_ = 0, width_ = 0;
  std::unique_ptr<PlanProgram> full_, tail_;  // blocks of width_ and the last, narrower one
  struct Slot {
    bool tiled;      // last dim is the column count (else read whole)
    int64_t rows;    // element count / columns
    size_t element;  // bytes per element
  };
  std::vector<Slot> inputs_, outputs_;
  uint64_t arena_bytes_ = 0, workspace_bytes_ = 0;
  size_t workers_ = 1;
};

}  // namespace vorn::neural_engine
