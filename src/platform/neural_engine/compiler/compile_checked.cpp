/*
 * Turns a checked program into a program file. A program that is one single activation is written
 * straight from its kind and parameter words. Otherwise the enabled graph passes rewrite the
 * program and it is lowered to a plan. The write-back fusions run before the chain fusion, and
 * memory is assigned last, because fusion moves tensors out of the arena. The arena limit and each
 * kernel's own check are raised as CompileError before the plan file is written.
 */
#include "platform/neural_engine/compiler/activation.h"
#include "platform/neural_engine/compiler/compile.h"
#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/kernels/kernel.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine {

CompileResult compile_checked(Program program, const CompileOptions& options) {
  CompileResult result;
  if (options.match_activations) {
    if (auto activation = match_activation(program)) {
      result.program_file = write_activation_file(*activation);
      return result;
    }
  }
  if (options.fuse_layer_norms) fuse_layer_norms(program);
  if (options.fold_batch_norms) fold_batch_norms(program);
  Plan plan = lower_program(program);
  if (options.fuse_elementwise) {
    fuse_conv_epilogues(plan);
    fuse_linear_epilogues(plan);
    fuse_elementwise(plan);
  }
  assign_memory(plan);
  if (plan.arena_bytes > options.limits.arena_bytes) {
    throw CompileError(std::string("model.mil: ") + limit_message("working-memory arena", plan.arena_bytes,
                                                                  options.limits.arena_bytes, kArenaLimitSetting));
  }
  // The kernels' own checks run here too, so that what they refuse is a
  // compile error at its statement rather than a load failure.
  for (const PlanStep& step : plan.steps) {
    try {
      (step.kind == StepKind::chain ? chain_kernel() : kernel_for(step.op)).check(plan, step);
    } catch (const KernelError& e) {
      throw CompileError(e.what());
    }
  }
  result.program_file = write_plan_file(plan);
  result.live_intermediate_bytes = plan.live_intermediate_bytes;
  // spills is set when peak live intermediates exceed on-chip memory; the compile still succeeds.
  result.spills = plan.live_intermediate_bytes > kOnChipMemoryBytes;
  return result;
}

}  // namespace vorn::neural_engine
