// Linear write-back fusion: the elementwise steps that only finish a linear's
// result (an activation of one operand, such as gelu, and an add of a tensor
// of the result's shape that is ready when the linear runs) become stages of
// its write-back, so a transformer's projections write their result once
// instead of once per step, rounded once. Only linears whose write-back is
// the engine's own (a constant weight and few enough rows, see weight_rows.h)
// take stages.
#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/compiler/epilogue_scan.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/weight_rows.h"

namespace vorn::neural_engine {
namespace {

bool takes_stages(const Plan& plan, const PlanStep& step) {
  if (step.kind != StepKind::kernel || step.op != MilOp::linear || step.inputs.size() < 2) return false;
  const PlanTensor& x = plan.tensors[step.inputs[0]];
  const PlanTensor& w = plan.tensors[step.inputs[1]];
  if (x.shape.empty() || x.shape.back() <= 0 || w.storage != Storage::constant) return false;
  return x.element_count() / x.shape.back() <= kWeightRowsLimit;
}

// A unary operation of the float domain that a write-back can apply.
bool float_activation(const PlanStep& op) {
  return unary_float_stage(op.op) && op.floats.size() == elementwise_def(op.op)->param_count && op.floats.size() <= 2;
}

}  // namespace

int fuse_linear_epilogues(Plan& plan) {
  EpilogueScan scan(plan);
  int fused = 0;
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    PlanStep& linear = plan.steps[s];
    if (scan.absorbed(s) || !takes_stages(plan, linear)) continue;
    while (linear.ints.size() < kMaxRowStages) {
      const uint32_t t = linear.output;
      size_t r;
      const PlanStep* op = scan.sole_finisher(plan, t, &r);
      if (!op) break;
      if (op->op == MilOp::add) {
        if (op->inputs.size() != 2 || (op->inputs[0] == t) == (op->inputs[1] == t)) break;
        // One residual, of the result's own shape and type, computed before the linear.
        const uint32_t other = op->inputs[0] == t ? op->inputs[1] : op->inputs[0];
        const PlanTensor& res = plan.tensors[other];
        const PlanTensor& result = plan.tensors[t];
        if (linear.inputs.size() > 3 || res.shape != result.shape || res.dtype != result.dtype ||
            res.storage == Storage::tile || !scan.ready_before(other, s))
          break;
        linear.inputs.resize(3, kNoTensor);
        linear.inputs.push_back(other);
        linear.floats.insert(linear.floats.end(), {0.0f, 0.0f});
      } else if (float_activation(*op)) {
        linear.floats.push_back(op->floats.empty() ? 0.0f : op->floats[0]);
        linear.floats.push_back(op->floats.size() < 2 ? 0.0f : op->floats[1]);
      } else {
        break;
      }
      linear.ints.push_back(int64_t(op->op));
      scan.absorb(plan, s, r);
      ++fused;
    }
  }
  scan.drop_absorbed(plan);
  return fused;
}

}  // namespace vorn::neural_engine
