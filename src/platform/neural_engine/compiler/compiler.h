// The compiler's passes: lowering the checked program to a plan of kernel
// steps, fusing elementwise chains, and placing intermediates in the arena.
#pragma once

#include "platform/neural_engine/ir.h"
#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

// Replaces each layer norm spelled out step by step over the channels of an
// fp16 [1, C, 1, S] value (reduce_mean, sub, mul, reduce_mean, add epsilon,
// pow -0.5, mul, then optionally mul gamma and add beta, each intermediate
// read only inside the pattern) with one layer_norm operation; returns how many.
int fuse_layer_norms(Program& program);

// Folds each batch_norm whose x is the result of a conv with constant weight
// and bias, read by nothing else, into that conv's weight and bias (computed
// in double, rounded once); returns how many. A fold whose weights or bias
// would overflow their element type is left undone.
int fold_batch_norms(Program& program);

// One step per operation (elementwise operations as chains of one), constants
// in the pool, results in the arena, the return list bound to output slots.
// Throws CompileError naming the statement for what the kernels cannot run.
Plan lower_program(const Program& program);

// Moves the elementwise steps that only finish a conv's result (relu, relu6,
// clip, leaky_relu, an add of a same-shaped tensor computed earlier) into the
// conv's write-back stages; returns how many. Runs before fuse_elementwise.
int fuse_conv_epilogues(Plan& plan);

// Moves the elementwise steps that only finish a linear's result (a unary
// float operation such as gelu, an add of a same-shaped tensor computed
// earlier) into its write-back stages when the engine writes that linear's
// result itself; returns how many. Runs before fuse_elementwise.
int fuse_linear_epilogues(Plan& plan);

// Joins runs of consecutive elementwise steps with the same result shape into
// one chain; values used only inside a chain stop being materialised.
void fuse_elementwise(Plan& plan);

// Gives every arena tensor an offset, reusing memory of values that are no
// longer live; sets arena_bytes and live_intermediate_bytes (peak live bytes).
void assign_memory(Plan& plan);

// Tensors a step reads and writes (chain steps: their operations' external
// operands and materialised results).
std::vector<uint32_t> step_reads(const Plan& plan, const PlanStep& step);
std::vector<uint32_t> step_writes(const Plan& plan, const PlanStep& step);

}  // namespace vorn::neural_engine
