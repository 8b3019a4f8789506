/*
 * Turns a decoded plan into a runnable program and evaluates it on surfaces. The constructor looks
 * up and checks each step's kernel, prepares per-step state, and sizes one arena as the plan's
 * tensor memory plus the largest kernel scratch. It may then switch to column-block execution.
 * evaluate checks and locks the surfaces, leases an arena on the calling thread, runs the program,
 * records its work and time, and unlocks. Within a run, run maps surfaces to addresses, run_on
 * picks blocked or stepwise execution, and run_steps binds every tensor to memory before running
 * the kernels in plan order.
 */
#include "platform/neural_engine/executor/plan_program.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/executor/column_blocks.h"
#include "platform/neural_engine/kernels/thread_scratch.h"

namespace vorn::neural_engine {
namespace {

// Arenas up to this size stay with their thread for its next evaluation, of
// this program or another; a larger one is released when its evaluation ends.
constexpr size_t kKeptArenaBytes = size_t(64) << 20;

// An evaluation's arena: the calling thread's kept one, or one of its own
// should an evaluation on this thread already hold that.
class ArenaLease {
 public:
  // The first lease on a thread borrows that thread's kept arena. A lease taken while that arena
  // is already held allocates a block of its own. If the kept arena returns null, data_ stays null
  // and the thread's flag stays clear.
  explicit ArenaLease(size_t bytes) {
    if (in_use_) {
      own_ = allocate_aligned<uint8_t>(bytes);
      data_ = own_.get();
      return;
    }
    data_ = static_cast<uint8_t*>(kept().get(bytes));
    in_use_ = holds_kept_ = data_ != nullptr;
  }
  ~ArenaLease() {
    // Only the lease holding the kept arena trims it and clears the flag. A nested lease with its
    // own block therefore leaves the outer lease's hold intact.
    if (!holds_kept_) return;
    kept().trim();
    in_use_ = false;
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  uint8_t* get() const { return data_; }

 private:
  static ThreadScratch& kept() {
    thread_local ThreadScratch arena(kKeptArenaBytes);
    return arena;
  }
  static thread_local bool in_use_;
  AlignedBlock<uint8_t> own_;
  uint8_t* data_ = nullptr;
  bool holds_kept_ = false;
};
thread_local bool ArenaLease::in_use_ = false;

// Memory addresses of one evaluation: on the stack for programs of a few
// dozen tensors, so that a small program runs without allocating.
class PointerList {
 public:
  // Up to 32 pointers live in the inline array, and larger counts use the vector, with data_
  // pointing at whichever is in use. Copies are deleted because a copy's data_ would point into
  // the source's inline array.
  explicit PointerList(size_t n) : heap_(n > kInline ? n : 0), data_(n > kInline ? heap_.data() : inline_) {}
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;
  void*& operator[](size_t i) { return data_[i]; }
  void** data() { return data_; }

 private:
  static constexpr size_t kInline = 32;
  void* inline_[kInline] = {};
  std::vector<void*> heap_;
  void** data_;
};
}  // namespace

PlanProgram::~PlanProgram() = default;

PlanProgram::PlanProgram(Plan plan, bool reference_kernels, bool column_blocks)
    : plan_(std::move(plan)), reference_(reference_kernels) {
  uint64_t scratch = 0;
  for (const PlanStep& step : plan_.steps) {
    const KernelEntry& k = step.kind == StepKind::chain ? chain_kernel() : kernel_for(step.op);
    // check throws on a step its kernel cannot run, so a bad plan fails at load rather than at
    // evaluation.
    k.check(plan_, step);
    kernels_.push_back(&k);
    prepared_.push_back(k.prepare ? k.prepare(plan_, step) : nullptr);
    // Steps run one at a time and share one scratch region, so only the largest need is kept.
    if (k.scratch_bytes) scratch = std::max(scratch, k.scratch_bytes(plan_, step));
  }
  scratch_offset_ = round_up_to_64(plan_.arena_bytes);
  // Tensor memory comes first, rounded to 64, then the rounded scratch, then 64 extra bytes. For
  // example, 1000 bytes of tensors and 100 of scratch give offset 1024 and size 1024 + 128 + 64 =
  // 1216.
  arena_size_ = scratch_offset_ + round_up_to_64(scratch) + 64;
  if (arena_size_ > program_limits().arena_bytes)
    throw KernelError(limit_message("working memory", arena_size_, program_limits().arena_bytes, kArenaLimitSetting));
  // Reference kernels always run stepwise. With blocks, the arena size becomes the total workspace
  // for all workers, and the limit check above covers only the unblocked size.
  if (column_blocks && !reference_) {
    blocks_ = ColumnBlocks::make(plan_);
    if (blocks_) arena_size_ = blocks_->workspace_bytes();
  }
  work_ = estimate_work(plan_);
}

// An index past the plan's inputs yields 0, and the same holds for outputs below.
uint64_t PlanProgram::input_bytes(size_t index) const {
  return index < plan_.inputs.size() ? plan_.tensors[plan_.inputs[index]].byte_size() : 0;
}

uint64_t PlanProgram::output_bytes(size_t index) const {
  return index < plan_.outputs.size() ? plan_.tensors[plan_.outputs[index]].byte_size() : 0;
}

// Counts must match exactly, every surface must be present, and each must hold at least its
// tensor's byte_size. Inputs are checked before outputs, and the first failure writes its message
// and returns false.
bool PlanProgram::check_surfaces(const std::vector<foundation::SurfaceRef>& inputs,
                                 const std::vector<foundation::SurfaceRef>& outputs, std::string* error) const {
  auto check = [&](const std::vector<foundation::SurfaceRef>& surfaces, const std::vector<uint32_t>& tensors,
                   const char* what, const char* verb) {
    if (surfaces.size() != tensors.size()) {
      *error = std::string("program takes ") + std::to_string(tensors.size()) + " " + what + "s, got " +
               std::to_string(surfaces.size());
      return false;
    }
    for (size_t i = 0; i < surfaces.size(); ++i) {
      const PlanTensor& t = plan_.tensors[tensors[i]];
      auto label = [&] { return std::string(what) + " " + std::to_string(i) + " ('" + t.name + "')"; };
      if (!surfaces[i]) {
        *error = label() + ": surface missing";
        return false;
      }
      size_t held = iosurface::alloc_size(surfaces[i]);
      if (held < t.byte_size()) {
        *error = label() + ": surface holds " + std::to_string(held) + " bytes, program " + verb + " " +
                 std::to_string(t.byte_size());
        return false;
      }
    }
    return true;
  };
  return check(inputs, plan_.inputs, "input", "reads") && check(outputs, plan_.outputs, "output", "writes");
}

void PlanProgram::run(const std::vector<foundation::SurfaceRef>& inputs,
                      const std::vector<foundation::SurfaceRef>& outputs, uint8_t* arena) const {
  PointerList in(inputs.size()), out(outputs.size());
  std::vector<std::vector<uint8_t>> private_copies;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto* base = static_cast<uint8_t*>(iosurface::base_address(inputs[i]));
    // An input whose surface is also an output would change under the
    // program's writes: read it from a private copy instead.
    if (std::find(outputs.begin(), outputs.end(), inputs[i]) != outputs.end()) {
      // The copy covers the tensor's byte_size, which check_surfaces has ensured the surface
      // holds.
      private_copies.emplace_back(base, base + plan_.tensors[plan_.inputs[i]].byte_size());
      base = private_copies.back().data();
    }
    in[i] = base;
  }
  for (size_t j = 0; j < outputs.size(); ++j) out[j] = iosurface::base_address(outputs[j]);
  run_on(in.data(), out.data(), arena);
}

void PlanProgram::run_on(void* const* inputs, void* const* outputs, uint8_t* arena) const {
  if (blocks_) blocks_->run(inputs, outputs, arena);
  else run_steps(inputs, outputs, arena);
}

void PlanProgram::run_steps(void* const* inputs, void* const* outputs, uint8_t* arena) const {
  PointerList pointers(plan_.tensors.size());
  for (size_t i = 0; i < plan_.tensors.size(); ++i) {
    const PlanTensor& t = plan_.tensors[i];
    switch (t.storage) {
      // Tile tensors get no address because they exist only inside a chain kernel's tiles.
      case Storage::arena: pointers[i] = arena + t.offset; break;
      case Storage::constant: pointers[i] = const_cast<uint8_t*>(plan_.constants.data()) + t.offset; break;
      case Storage::input: pointers[i] = inputs[t.slot]; break;
      case Storage::output: pointers[i] = outputs[t.slot]; break;
      case Storage::tile: break;
    }
  }
  uint8_t* scratch = arena + scratch_offset_;
  for (size_t s = 0; s < plan_.steps.size(); ++s) {
    // Every kernel sees the same pointer table and scratch region, along with the state its step
    // prepared at load.
    KernelContext ctx{plan_, plan_.steps[s], pointers.data(), prepared_[s].get(), scratch, reference_};
    kernels_[s]->run(ctx);
  }
}

bool PlanProgram::evaluate(const std::vector<foundation::SurfaceRef>& inputs,
                           const std::vector<foundation::SurfaceRef>& outputs, std::string* error) const {
  std::string ignored;
  // Failures write *error unconditionally, so a null error is pointed at a local string.
  if (!error) error = &ignored;
  if (!check_surfaces(inputs, outputs, error)) return false;
  // Inputs are locked read-only and outputs for writing. Exceptions are caught before the unlocks,
  // so every surface is unlocked even after a failure.
  for (auto s : inputs) iosurface::lock(s, iosurface::kLockReadOnly);
  for (auto s : outputs) iosurface::lock(s, 0);
  bool ok = true;
  try {
    // The lease lives inside the try block, so the arena is released before the surfaces are
    // unlocked.
    ArenaLease arena{size_t(arena_size_)};
    if (!arena.get()) throw KernelError("out of memory for the program's arena");
    const auto start = std::chrono::steady_clock::now();
    run(inputs, outputs, arena.get());
    // Busy time covers only the run, not the locking or the arena lease.
    const auto busy = std::chrono::steady_clock::now() - start;
    record_evaluation(work_, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()));
  } catch (const std::exception& e) {
    *error = std::string("evaluation failed: ") + e.what();
    ok = false;
  }
  for (auto s : outputs) iosurface::unlock(s, 0);
  for (auto s : inputs) iosurface::unlock(s, iosurface::kLockReadOnly);
  return ok;
}

}  // namespace vorn::neural_engine
