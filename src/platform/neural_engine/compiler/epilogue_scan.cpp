/*
 * Indexes a plan once for the write-back fusions. For each tensor it records the step that
 * produces it, its read count and its last reader, and it tracks which steps have been absorbed.
 * none_, the step count, means "no step". Callers use sole_finisher and absorb repeatedly, then
 * drop_absorbed once at the end, because every index refers to the original step order.
 */
#include "platform/neural_engine/compiler/epilogue_scan.h"

#include "platform/neural_engine/compiler/compiler.h"

namespace vorn::neural_engine {

EpilogueScan::EpilogueScan(const Plan& plan)
    : none_(plan.steps.size()),
      producer_(plan.tensors.size(), none_),
      readers_(plan.tensors.size(), 0),
      reader_(plan.tensors.size(), none_),
      gone_(plan.steps.size(), false) {
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    // Reads count references, so a step that reads t twice gives a count of 2 and is never a sole
    // finisher. reader_ keeps the last reader, which is meaningful only when the count is 1.
    for (uint32_t t : step_reads(plan, plan.steps[s])) ++readers_[t], reader_[t] = s;
    for (uint32_t t : step_writes(plan, plan.steps[s])) producer_[t] = s;
  }
}

const PlanStep* EpilogueScan::sole_finisher(const Plan& plan, uint32_t t, size_t* at) const {
  const PlanTensor& result = plan.tensors[t];
  if (result.storage != Storage::arena || readers_[t] != 1) return nullptr;
  const PlanStep& next = plan.steps[reader_[t]];
  if (next.kind != StepKind::chain || next.chain.size() != 1) return nullptr;
  const PlanStep& op = next.chain[0];
  const PlanTensor& out = plan.tensors[op.output];
  if (out.shape != result.shape || out.dtype != result.dtype) return nullptr;
  *at = reader_[t];
  return &op;
}

void EpilogueScan::absorb(Plan& plan, size_t s, size_t r) {
  PlanStep& step = plan.steps[s];
  const uint32_t t = step.output;
  step.output = plan.steps[r].chain[0].output;
  producer_[step.output] = s;
  // The old result becomes tile, so assign_memory gives it no arena space.
  plan.tensors[t].storage = Storage::tile;
  gone_[r] = true;
}

void EpilogueScan::drop_absorbed(Plan& plan) const {
  std::vector<PlanStep> kept;
  for (size_t s = 0; s < plan.steps.size(); ++s)
    if (!gone_[s]) kept.push_back(std::move(plan.steps[s]));
  plan.steps = std::move(kept);
}

}  // namespace vorn::neural_engine
