/*
 * Decides whether a plan can run in column blocks and runs it that way. make requires that every
 * tensor either carries the first output's last dimension or is an input or constant broadcast
 * along it, and that no step mixes columns. It then picks a block width so that one block's
 * memory-resident data stays near 1 MiB. It builds narrowed PlanPrograms for full blocks and for a
 * narrower tail, and sizes one worker's workspace as the arena followed by the gather buffers. run
 * deals blocks round-robin to workers, each on its own slice of the workspace. run_block gathers
 * tiled inputs, runs the narrowed program and scatters the outputs back.
 */
#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/executor/column_blocks.h"

#include <algorithm>
#include <cstring>

#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/executor/plan_program.h"
#include "platform/neural_engine/kernels/parallel.h"

namespace vorn::neural_engine {
namespace {

constexpr uint64_t kBlockWorkingSet = 1024 * 1024;  // per block, to stay in L2
constexpr int64_t kMinimumColumns = 64;

// Reductions and layer_norm mix columns only when their axes in ints include the last axis, and
// softmax only when its axis is the last. Any other non-chain op counts as mixing and disqualifies
// the plan.
bool mixes_columns(const Plan& plan, const PlanStep& step) {
  if (step.kind == StepKind::chain) return false;
  int64_t last = int64_t(plan.tensors[step.inputs.at(0)].shape.size()) - 1;
  switch (step.op) {
    case MilOp::reduce_sum:
    case MilOp::reduce_mean:
    case MilOp::reduce_max:
    case MilOp::reduce_min:
    case MilOp::reduce_prod:
    case MilOp::layer_norm:
      return std::find(step.ints.begin(), step.ints.end(), last) != step.ints.end();
    case MilOp::softmax: return step.ints.at(0) == last;
    default: return true;
  }
}

// Every tensor whose last dimension equals the column count gets the block width instead. Memory
// is then reassigned so the arena offsets fit the smaller shapes.
Plan narrowed(const Plan& plan, int64_t columns, int64_t width) {
  Plan p = plan;
  for (PlanTensor& t : p.tensors)
    if (!t.shape.empty() && t.shape.back() == columns) t.shape.back() = width;
  assign_memory(p);
  return p;
}

}  // namespace

ColumnBlocks::~ColumnBlocks() = default;

std::unique_ptr<ColumnBlocks> ColumnBlocks::make(const Plan& plan) {
  if (plan.steps.size() < 2 || plan.outputs.empty()) return nullptr;
  const PlanTensor& first = plan.tensors[plan.outputs[0]];
  if (first.shape.empty() || first.shape.back() < kMinimumColumns) return nullptr;
  const int64_t columns = first.shape.back();
  // Every computed value keeps the columns; only constants and inputs may be
  // broadcast along them (last dim 1 or scalars).
  uint64_t per_column = 0;
  for (const PlanTensor& t : plan.tensors) {
    bool tiled = !t.shape.empty() && t.shape.back() == columns;
    bool fixed = t.storage == Storage::constant || t.storage == Storage::input;
    // An untiled tensor is allowed only if it is an input or a constant and is either a scalar or
    // has a last dimension of 1.
    if (!tiled && (!fixed || (!t.shape.empty() && t.shape.back() != 1))) return nullptr;
    // per_column sums, for each tiled tensor that lives in memory, its bytes per column. Tile-only
    // tensors never reach memory, and tiled constants are refused just below.
    if (tiled && t.storage != Storage::tile && t.storage != Storage::constant)
      per_column += t.byte_size() / uint64_t(columns);
    // Constants are never gathered per block, so a constant carrying the columns disqualifies the
    // plan.
    if (tiled && t.storage == Storage::constant) return nullptr;
  }
  for (const PlanStep& step : plan.steps)
    if (mixes_columns(plan, step)) return nullptr;
  for (uint32_t t : plan.outputs)
    if (plan.tensors[t].shape.back() != columns) return nullptr;
  // The width is rounded down to a multiple of 16 and clamped to the range 16 to 1024. For
  // example, 2048 bytes per column gives 1048576 / 2048 = 512. 24 bytes per column gives 43680,
  // which is clamped to 1024. With width 512, the check below needs at least 1024 columns.
  int64_t width = int64_t(kBlockWorkingSet / std::max<uint64_t>(per_column, 1)) / 16 * 16;
  width = std::clamp<int64_t>(width, 16, 1024);
  if (width * 2 > columns) return nullptr;  // one block would be the whole plan

  std::unique_ptr<ColumnBlocks> b(new ColumnBlocks);
  b->columns_ = columns;
  b->width_ = width;
  b->full_ = std::make_unique<PlanProgram>(narrowed(plan, columns, width), false, false);
  // A tail program exists only when the width does not divide the columns. For example, 1000
  // columns at width 256 give three full blocks and a tail of 232.
  if (columns % width) b->tail_ = std::make_unique<PlanProgram>(narrowed(plan, columns, columns % width), false, false);
  // The arena is sized for the larger of the two programs, so either one fits the same slice.
  b->arena_bytes_ = std::max(b->full_->arena_bytes(), b->tail_ ? b->tail_->arena_bytes() : 0);
  b->arena_bytes_ = round_up_to_64(b->arena_bytes_);
  uint64_t buffers = 0;
  auto slots = [&](const std::vector<uint32_t>& ids, std::vector<Slot>& out) {
    for (uint32_t id : ids) {
      const PlanTensor& t = plan.tensors[id];
      bool tiled = !t.shape.empty() && t.shape.back() == columns;
      Slot s{tiled, tiled ? t.element_count() / columns : 0, dtype_size(t.dtype)};
      // Each tiled slot's buffer is sized for a full-width block and rounded to 64 bytes. Buffers
      // are laid out after the arena, inputs first and then outputs, which is the order place
      // walks in run_block.
      if (tiled) buffers += round_up_to_64(uint64_t(s.rows) * uint64_t(width) * s.element);
      out.push_back(s);
    }
  };
  slots(plan.inputs, b->inputs_);
  slots(plan.outputs, b->outputs_);
  b->workspace_bytes_ = b->arena_bytes_ + buffers;
  int64_t blocks = (columns + width - 1) / width;
  // Workers are capped at the block count, so no worker's workspace slice goes unused.
  b->workers_ = std::min<size_t>(parallel_width(), size_t(blocks));
  return b;
}

void ColumnBlocks::run_block(int64_t block, void* const* inputs, void* const* outputs, uint8_t* workspace) const {
  // A block narrower than width_ can only be the last one, and it runs on tail_.
  int64_t first = block * width_, w = std::min(width_, columns_ - first);
  const PlanProgram& program = w == width_ ? *full_ : *tail_;
  uint8_t* cursor = workspace + arena_bytes_;
  auto place = [&](const std::vector<Slot>& slots, void* const* memory, bool gather) {
    std::vector<void*> pointers(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (!s.tiled) {
        pointers[i] = memory[i];
        continue;
      }
      pointers[i] = cursor;
      if (gather) {
        // The gather copies w columns of each row from the caller's row stride of columns_ into a
        // packed row of stride w.
        const auto* src = static_cast<const uint8_t*>(memory[i]) + size_t(first) * s.element;
        for (int64_t r = 0; r < s.rows; ++r)
          std::memcpy(cursor + size_t(r * w) * s.element, src + size_t(r * columns_) * s.element, size_t(w) * s.element);
      }
      // The cursor always advances by the full-width buffer size, so the offsets match those
      // summed in make whatever w is.
      cursor += round_up_to_64(uint64_t(s.rows) * uint64_t(width_) * s.element);
    }
    return pointers;
  };
  std::vector<void*> in = place(inputs_, inputs, true);
  std::vector<void*> out = place(outputs_, outputs, false);
  // The first arena_bytes_ of the slice serve as the narrowed program's arena, and the gathered
  // buffers follow it.
  program.run_on(in.data(), out.data(), workspace);
  // The scatter writes each output row's w columns back at the block's column offset. Blocks cover
  // disjoint columns, so concurrent workers never write the same bytes.
  for (size_t j = 0; j < outputs_.size(); ++j) {
    const Slot& s = outputs_[j];
    auto* dst = static_cast<uint8_t*>(outputs[j]) + size_t(first) * s.element;
    const auto* src = static_cast<const uint8_t*>(out[j]);
    for (int64_t r = 0; r < s.rows; ++r)
      std::memcpy(dst + size_t(r * columns_) * s.element, src + size_t(r * w) * s.element, size_t(w) * s.element);
  }
}

void ColumnBlocks::run(void* const* inputs, void* const* outputs, uint8_t* workspace) const {
  int64_t blocks = (columns_ + width_ - 1) / width_;
  // Worker index k runs blocks k, k + workers_, k + 2 * workers_ and so on, always in workspace
  // slice k, so no two workers share buffers.
  parallel_for(workers_, 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k)
      for (int64_t block = int64_t(k); block < blocks; block += int64_t(workers_))
        run_block(block, inputs, outputs, workspace + k * workspace_bytes_);
  });
}

}  // namespace vorn::neural_engine
