// avg_pool, max_pool and l2_pool over 1 to 3 spatial axes of [N, C, *D].
// ints: S, then kernel sizes, strides, padding before and padding after (S
// each), then exclude_padding_from_average. The window of output o along an
// axis covers input positions o*s - before + [0, K); positions outside the
// input never count, and the average's divisor is the kernel size clipped to
// the padded input (or, excluding padding, the in-range count).
#include <cmath>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

struct PoolParams {
  size_t spatial = 0;
  std::vector<int64_t> kernel, strides, before, after;
  bool exclude = false;
};

PoolParams read_params(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  PoolParams p;
  if (step.ints.empty() || step.ints[0] < 1 || step.ints[0] > 3) fail_step(step, "pool parameters");
  p.spatial = size_t(step.ints[0]);
  if (step.ints.size() != 2 + 4 * p.spatial || x.shape.size() != 2 + p.spatial) fail_step(step, "pool parameters");
  auto take = [&](size_t k) {
    return std::vector<int64_t>(step.ints.begin() + long(1 + k * p.spatial), step.ints.begin() + long(1 + (k + 1) * p.spatial));
  };
  p.kernel = take(0);
  p.strides = take(1);
  p.before = take(2);
  p.after = take(3);
  p.exclude = step.ints.back() != 0;
  if (y.dtype != x.dtype || (x.dtype != DType::fp16 && x.dtype != DType::fp32)) fail_step(step, "dtypes");
  if (y.shape.size() != x.shape.size() || y.shape[0] != x.shape[0] || y.shape[1] != x.shape[1])
    fail_step(step, "result shape");
  for (size_t d = 0; d < p.spatial; ++d) {
    if (p.kernel[d] < 1 || p.strides[d] < 1 || p.before[d] < 0 || p.after[d] < 0) fail_step(step, "pool parameters");
    // Every window starts inside the padded input.
    if ((y.shape[2 + d] - 1) * p.strides[d] - p.before[d] >= x.shape[2 + d] + p.after[d])
      fail_step(step, "a window starts beyond the input");
  }
  return p;
}

void check_pool(const Plan& plan, const PlanStep& step) { read_params(plan, step); }

void run_pool(const KernelContext& ctx) {
  const PoolParams p = read_params(ctx.plan, ctx.step);
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  const void* in = ctx.pointers[ctx.step.inputs[0]];
  void* out = ctx.pointers[ctx.step.output];
  const MilOp op = ctx.step.op;
  // Pad the spatial description to three axes of size 1.
  int64_t D[3] = {1, 1, 1}, O[3] = {1, 1, 1}, K[3] = {1, 1, 1}, S[3] = {1, 1, 1}, B[3] = {0, 0, 0}, A[3] = {0, 0, 0};
  for (size_t d = 0; d < p.spatial; ++d) {
    size_t k = 3 - p.spatial + d;
    D[k] = x.shape[2 + d];
    O[k] = y.shape[2 + d];
    K[k] = p.kernel[d];
    S[k] = p.strides[d];
    B[k] = p.before[d];
    A[k] = p.after[d];
  }
  const int64_t planes = x.shape[0] * x.shape[1], in_plane = D[0] * D[1] * D[2], out_plane = O[0] * O[1] * O[2];
  parallel_for(size_t(planes * O[0] * O[1]), 16, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t plane = int64_t(u) / (O[0] * O[1]), rest = int64_t(u) % (O[0] * O[1]);
      int64_t o0 = rest / O[1], o1 = rest % O[1];
      for (int64_t o2 = 0; o2 < O[2]; ++o2) {
        int64_t o[3] = {o0, o1, o2}, lo[3], hi[3];
        int64_t divisor = 1;
        for (int k = 0; k < 3; ++k) {
          int64_t start = o[k] * S[k] - B[k], stop = start + K[k];
          divisor *= std::min(stop, D[k] + A[k]) - std::max(start, -B[k]);
          lo[k] = std::max<int64_t>(start, 0);
          hi[k] = std::min(stop, D[k]);
        }
        double acc = op == MilOp::max_pool ? -INFINITY : 0.0;
        int64_t count = 0;
        for (int64_t i = lo[0]; i < hi[0]; ++i)
          for (int64_t j = lo[1]; j < hi[1]; ++j)
            for (int64_t k = lo[2]; k < hi[2]; ++k) {
              double v = read_float(in, x.dtype, plane * in_plane + (i * D[1] + j) * D[2] + k);
              if (op == MilOp::max_pool) acc = std::isnan(v) || std::isnan(acc) ? NAN : std::max(acc, v);
              else acc += op == MilOp::l2_pool ? v * v : v;
              ++count;
            }
        double r = op == MilOp::avg_pool ? acc / double(p.exclude ? count : divisor)
                   : op == MilOp::l2_pool ? std::sqrt(acc) : acc;
        write_float(out, y.dtype, plane * out_plane + (o0 * O[1] + o1) * O[2] + o2, float(r));
      }
    }
  });
}

}  // namespace

const KernelEntry& pool_kernel() {
  static const KernelEntry entry{"pool", check_pool, nullptr, nullptr, run_pool};
  return entry;
}

}  // namespace vorn::neural_engine
