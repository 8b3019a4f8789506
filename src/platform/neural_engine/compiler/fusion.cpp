// Elementwise fusion: consecutive elementwise steps whose results share one
// shape run as one chain, tile by tile; a value read only inside its chain
// lives in the chain's tiles instead of the arena.
#include <map>

#include "platform/neural_engine/compiler/compiler.h"

namespace vorn::neural_engine {

// Only external operands count as reads. An operand produced by an earlier op of the same chain is
// not a read, and kNoTensor slots are skipped.
std::vector<uint32_t> step_reads(const Plan& plan, const PlanStep& step) {
  std::vector<uint32_t> reads;
  if (step.kind == StepKind::chain) {
    std::vector<bool> produced(plan.tensors.size(), false);
    for (const PlanStep& op : step.chain) {
      for (uint32_t t : op.inputs)
        if (t != kNoTensor && !produced[t]) reads.push_back(t);
      produced[op.output] = true;
    }
  } else {
    for (uint32_t t : step.inputs)
      if (t != kNoTensor) reads.push_back(t);
  }
  return reads;
}

// A chain's tile results never reach memory, so they are not writes; a kernel step writes its
// single output.
std::vector<uint32_t> step_writes(const Plan& plan, const PlanStep& step) {
  std::vector<uint32_t> writes;
  if (step.kind == StepKind::chain) {
    for (const PlanStep& op : step.chain)
      if (plan.tensors[op.output].storage != Storage::tile) writes.push_back(op.output);
  } else {
    writes.push_back(step.output);
  }
  return writes;
}

void fuse_elementwise(Plan& plan) {
  std::vector<PlanStep> fused;
  auto chain_shape = [&](const PlanStep& chain) -> const std::vector<int64_t>& {
    return plan.tensors[chain.chain.front().output].shape;
  };
  // A chain joins the previous step only when that step is also a chain with the same result
  // shape, taken from each chain's first op. For example, chains of [2,3], [2,3], a kernel, then
  // [2,3] become one joined chain, the kernel and the last chain.
  for (PlanStep& step : plan.steps) {
    bool joins = step.kind == StepKind::chain && !fused.empty() && fused.back().kind == StepKind::chain &&
                 chain_shape(fused.back()) == chain_shape(step);
    if (joins) {
      for (PlanStep& op : step.chain) fused.back().chain.push_back(std::move(op));
    } else {
      fused.push_back(std::move(step));
    }
  }
  plan.steps = std::move(fused);

  // Which chain produces each tensor, and whether anything outside reads it.
  std::map<uint32_t, size_t> producer;
  // Built after the joining, so s indexes the fused steps.
  for (size_t s = 0; s < plan.steps.size(); ++s)
    if (plan.steps[s].kind == StepKind::chain)
      for (const PlanStep& op : plan.steps[s].chain) producer[op.output] = s;
  std::vector<bool> outside(plan.tensors.size(), false);
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    const PlanStep& step = plan.steps[s];
    auto note = [&](uint32_t t) {
      if (t == kNoTensor) return;
      auto it = producer.find(t);
      // A read from any other step, or of a tensor that no chain produces, marks the tensor as
      // read outside.
      if (it == producer.end() || it->second != s) outside[t] = true;
    };
    if (step.kind == StepKind::chain) {
      for (const PlanStep& op : step.chain)
        for (uint32_t t : op.inputs) note(t);
    } else {
      for (uint32_t t : step.inputs) note(t);
    }
  }
  // Only arena tensors are moved to tile, so output tensors stay written even when no step reads
  // them.
  for (auto& [t, s] : producer)
    if (!outside[t] && plan.tensors[t].storage == Storage::arena) plan.tensors[t].storage = Storage::tile;
}

}  // namespace vorn::neural_engine
