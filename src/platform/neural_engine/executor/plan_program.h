// A loaded plan: its steps checked and prepared once, evaluated any number of
// times from any number of threads.
#pragma once

#include <memory>
#include <vector>

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/executor/activity.h"
#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

class ColumnBlocks;

class PlanProgram final : public LoadedProgram {
 public:
  // Throws KernelError when a step does not fit its tensors. With
  // `column_blocks`, plans of several steps that never reduce along the last
  // axis run block by block of columns (see column_blocks.h).
  PlanProgram(Plan plan, bool reference_kernels, bool column_blocks = true);
  ~PlanProgram() override;

  size_t input_count() const override { return plan_.inputs.size(); }
  size_t output_count() const override { return plan_.outputs.size(); }
  uint64_t input_bytes(size_t index) const override;
  uint64_t output_bytes(size_t index) const override;
  bool spills() const override { return plan_.live_intermediate_bytes > kOnChipMemoryBytes; }
  bool evaluate(const std::vector<foundation::SurfaceRef>& inputs,
                const std::vector<foundation::SurfaceRef>& outputs, std::string* error) const override;

  // Runs every step on the given input and output memory (one address per
  // parameter and per result) with `arena` of arena_bytes() bytes.
  void run_on(void* const* inputs, void* const* outputs, uint8_t* arena) const;
  uint64_t arena_bytes() const { return arena_size_; }
  const Plan& plan() const { return plan_; }

 private:
  bool check_surfaces(const std::vector<foundation::SurfaceRef>& inputs,
                      const std::vector<foundation::SurfaceRef>& outputs, std::string* error) const;
  void run(const std::vector<foundation::SurfaceRef>& inputs, const std::vector<foundation::SurfaceRef>& outputs,
           uint8_t* arena) const;
  void run_steps(void* const* inputs, void* const* outputs, uint8_t* arena) const;

  Plan plan_;
  bool reference_;
  std::vector<const KernelEntry*> kernels_;
  std::vector<std::unique_ptr<PreparedStep>> prepared_;
  uint64_t scratch_offset_ = 0, arena_size_ = 0;
  std::unique_ptr<ColumnBlocks> blocks_;
  WorkEstimate work_;  // added to the engine's activity by each evaluation
};

}  // namespace vorn::neural_engine
