// The kernel table: one entry per MIL operation, indexed by op code. A kernel
// checks a step against its tensors when a program is loaded, may prepare
// per-step data once (fp32 weights, a compiled chain), says how much scratch
// memory a run needs, and runs the step on resolved tensor pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

// A step that does not fit its tensors (corrupt program file) or a failure
// while running.
class KernelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Data a kernel derives from its step once, at load time.
struct PreparedStep {
  virtual ~PreparedStep() = default;
};

struct KernelContext {
  const Plan& plan;
  const PlanStep& step;
  void* const* pointers;  // per tensor id: its memory (null for tile tensors)
  const PreparedStep* prepared;
  uint8_t* scratch;       // scratch_bytes() bytes, 64-byte aligned
  bool reference;         // run the plain reference path only

  template <class T = void>
  T* data(uint32_t tensor) const { return static_cast<T*>(pointers[tensor]); }
  const PlanTensor& tensor(uint32_t id) const { return plan.tensors[id]; }
};

struct KernelEntry {
  const char* family;
  // Throws KernelError when the step's operands, parameters or shapes do not
  // fit together; only steps that pass are ever run.
  void (*check)(const Plan& plan, const PlanStep& step);
  std::unique_ptr<PreparedStep> (*prepare)(const Plan& plan, const PlanStep& step);  // may be null
  uint64_t (*scratch_bytes)(const Plan& plan, const PlanStep& step);               // may be null
  void (*run)(const KernelContext& context);
};

const KernelEntry& kernel_for(MilOp op);
// The entry that runs chain steps (elementwise operations fused tile by tile).
const KernelEntry& chain_kernel();

// Helpers shared by the kernel families' checks.
[[noreturn]] void fail_step(const PlanStep& step, const std::string& message);
void require_operands(const Plan& plan, const PlanStep& step, size_t min_count, size_t max_count);
const PlanTensor& operand(const Plan& plan, const PlanStep& step, size_t index);
bool has_operand(const PlanStep& step, size_t index);

}  // namespace vorn::neural_engine
