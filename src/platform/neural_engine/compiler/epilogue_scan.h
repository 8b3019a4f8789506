// What the write-back fusions (conv, linear) ask of a plan: which step writes
// and which steps read each tensor, and the one-operation elementwise step
// that alone finishes a result, so that step can move into the producer's
// write-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

class EpilogueScan {
 public:
  explicit EpilogueScan(const Plan& plan);

  bool absorbed(size_t s) const { return gone_[s]; }

  // The operation of the one-operation elementwise step that is the only
  // reader of `t`, an arena tensor, and writes a result of t's shape and
  // type; nullptr when there is none. *at is that step's index.
  const PlanStep* sole_finisher(const Plan& plan, uint32_t t, size_t* at) const;

  // Whether `t` holds its value before step s runs (written earlier, or by no step).
  bool ready_before(uint32_t t, size_t s) const { return producer_[t] == none_ || producer_[t] < s; }

  // Step s takes over what step r (its result's sole finisher) wrote; s's own
  // result then lives only in its registers.
  void absorb(Plan& plan, size_t s, size_t r);

  // Removes the absorbed steps from the plan.
  void drop_absorbed(Plan& plan) const;

 private:
  size_t none_;
  std::vector<size_t> producer_, readers_, reader_;
  std::vector<bool> gone_;
};

}  // namespace vorn::neural_engine
