// What the engine has done since the process started: the totals a counter
// source turns into bandwidth and energy figures. Every evaluation adds its
// plan's work estimate and the time it took; readers take a snapshot.
#pragma once

#include <cstdint>

#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

// The work one evaluation of a plan does, estimated once when it is loaded.
struct WorkEstimate {
  uint64_t bytes_moved = 0;  // every step reads its operands and writes its result once
  uint64_t operations = 0;   // a multiply-add counts two; other steps one per element
};
WorkEstimate estimate_work(const Plan& plan);

struct EngineActivity {
  uint64_t bytes_moved = 0;
  uint64_t operations = 0;
  uint64_t busy_ns = 0;  // summed over evaluations, so concurrent ones can exceed wall time
  uint64_t evaluations = 0;
};

// Lock-free: a few relaxed atomic additions per evaluation.
void record_evaluation(const WorkEstimate& work, uint64_t busy_ns);
// The totals so far (each field read atomically; fields of an evaluation
// recorded meanwhile may be seen in part).
EngineActivity engine_activity();

}  // namespace vorn::neural_engine
