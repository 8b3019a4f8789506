// Conv write-back fusion: the elementwise steps that only finish a conv's
// result (relu, relu6, clip, leaky_relu, and an add of a tensor of the
// result's shape that is ready when the conv runs) become stages of the
// conv's write-back, so the result is written once instead of once per step.
// A residual add is then rounded once instead of twice (within the engine's
// bound of one fp16 rounding per operation); the clips round as before.
#include <cmath>
#include <limits>

#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/compiler/epilogue_scan.h"
#include "platform/neural_engine/kernels/conv_epilogue.h"

namespace vorn::neural_engine {
namespace {

// The stage an elementwise step becomes when it reads the conv's result t,
// or false. `other` is the add's second operand.
bool as_stage(const PlanStep& op, uint32_t t, ConvStage* stage, uint32_t* other) {
  *other = kNoTensor;
  switch (op.op) {
    case MilOp::relu: *stage = {ConvStageKind::clip, 0.0f, std::numeric_limits<float>::infinity()}; return true;
    case MilOp::relu6: *stage = {ConvStageKind::clip, 0.0f, 6.0f}; return true;
    case MilOp::clip:
      // NaN bounds take the chain's scalar path; leave those alone.
      if (op.floats.size() != 2 || std::isnan(op.floats[0]) || std::isnan(op.floats[1])) return false;
      *stage = {ConvStageKind::clip, op.floats[0], op.floats[1]};
      return true;
    case MilOp::leaky_relu:
      if (op.floats.size() != 1) return false;
      *stage = {ConvStageKind::leaky, op.floats[0], 0.0f};
      return true;
    case MilOp::add:
      if (op.inputs.size() != 2 || (op.inputs[0] == t) == (op.inputs[1] == t)) return false;
      *other = op.inputs[0] == t ? op.inputs[1] : op.inputs[0];
      *stage = {ConvStageKind::residual, 0.0f, 0.0f};
      return true;
    default: return false;
  }
}

}  // namespace

int fuse_conv_epilogues(Plan& plan) {
  EpilogueScan scan(plan);
  int fused = 0;
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    PlanStep& conv = plan.steps[s];
    if (scan.absorbed(s) || conv.kind != StepKind::kernel || conv.op != MilOp::conv) continue;
    for (;;) {
      const uint32_t t = conv.output;
      size_t r;
      const PlanStep* op = scan.sole_finisher(plan, t, &r);
      ConvStage stage;
      uint32_t other;
      if (!op || !as_stage(*op, t, &stage, &other)) break;
      if (conv.ints.size() - (2 + 4 * size_t(conv.ints.at(1))) >= kMaxConvStages) break;
      if (other != kNoTensor) {
        // One residual, of the result's own shape, computed before the conv.
        const PlanTensor& res = plan.tensors[other];
        if (conv.inputs.size() > 3 || res.shape != plan.tensors[t].shape || res.storage == Storage::tile ||
            !scan.ready_before(other, s))
          break;
        conv.inputs.resize(3, kNoTensor);
        conv.inputs.push_back(other);
      }
      conv.ints.push_back(int64_t(stage.kind));
      conv.floats.push_back(stage.a);
      conv.floats.push_back(stage.b);
      scan.absorb(plan, s, r);
      ++fused;
    }
  }
  scan.drop_absorbed(plan);
  return fused;
}

}  // namespace vorn::neural_engine
