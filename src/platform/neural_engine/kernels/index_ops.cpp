// Index-producing operations along one axis: reduce_argmax, reduce_argmin,
// argsort and topk (one step per result: the values or the indices).
// ints: axis, then argsort: ascending; topk: k, ascending, result (0 values,
// 1 indices). Ties go to the lower index; NaN sorts last in both directions
// and wins argmax and argmin (the first one), as NumPy's do.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// The count of ints a step of each operation carries: topk has axis, k, ascending and result;
// argsort has axis and ascending; argmax and argmin have only the axis.
size_t param_count(MilOp op) {
  return op == MilOp::topk ? 4 : op == MilOp::argsort ? 2 : 1;
}

void check_index(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  // The size test comes first, so the later reads of ints[1] and ints[3] stay inside the vector.
  if (step.ints.size() != param_count(step.op) || step.ints[0] < 0 || step.ints[0] >= int64_t(x.shape.size()))
    fail_step(step, "bad axis");
  size_t axis = size_t(step.ints[0]);
  // The expected result keeps x's shape except along the axis, which holds k for topk, len for
  // argsort and 1 for argmax and argmin; those two may also drop the axis. For x [2, 5, 3] with
  // axis 1, argmax accepts [2, 1, 3] or [2, 3].
  std::vector<int64_t> want = x.shape;
  if (step.op == MilOp::topk) {
    if (step.ints[1] < 1 || step.ints[1] > x.shape[axis]) fail_step(step, "bad k");
    want[axis] = step.ints[1];
  } else if (step.op != MilOp::argsort) {
    want[axis] = 1;
  }
  // Only topk with result 0 yields values, which keep x's dtype; every other result holds indices
  // and needs an integer dtype.
  bool values = step.op == MilOp::topk && step.ints[3] == 0;
  if (values ? y.dtype != x.dtype : !is_integer(y.dtype)) fail_step(step, "result dtype");
  std::vector<int64_t> squeezed = want;
  if (step.op == MilOp::reduce_argmax || step.op == MilOp::reduce_argmin) squeezed.erase(squeezed.begin() + long(axis));
  if (y.shape != want && y.shape != squeezed) fail_step(step, "result shape");
}

void run_index(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const PlanTensor& y = ctx.tensor(step.output);
  const size_t axis = size_t(step.ints[0]);
  int64_t outer = 1, inner = 1, len = x.shape[axis];
  for (size_t d = 0; d < x.shape.size(); ++d) {
    if (d < axis) outer *= x.shape[d];
    if (d > axis) inner *= x.shape[d];
  }
  // The result's length along the axis (1, k or len), found from the element count so that a
  // squeezed argmax result works the same way.
  const int64_t out_len = y.element_count() / (outer * inner);
  const void* in = ctx.pointers[step.inputs[0]];
  void* out = ctx.pointers[step.output];
  const bool ascending = step.op == MilOp::argsort ? step.ints[1] != 0 : step.op == MilOp::topk && step.ints[2] != 0;
  // Each work item is one line along the axis of x viewed as [outer, len, inner]. For x [2, 5, 3]
  // with axis 1, item u = 4 is o = 1, i = 1, and its element a sits at (1 * 5 + a) * 3 + 1. The
  // buffers are made once per chunk and reused for its lines.
  parallel_for(size_t(outer * inner), 16, [&](size_t begin, size_t end) {
    std::vector<double> v(static_cast<size_t>(len));
    std::vector<int64_t> order(static_cast<size_t>(len));
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / inner, i = int64_t(u) % inner;
      for (int64_t a = 0; a < len; ++a) {
        int64_t at = (o * len + a) * inner + i;
        // Every dtype is compared as double, which holds int32, fp16 and fp32 values exactly.
        v[size_t(a)] = is_integer(x.dtype) ? double(read_int(in, x.dtype, at)) : double(read_float(in, x.dtype, at));
      }
      auto put = [&](int64_t j, int64_t index) {
        int64_t at = (o * out_len + j) * inner + i;
        if (step.op == MilOp::topk && step.ints[3] == 0) {
          if (is_integer(x.dtype)) write_int(out, y.dtype, at, int64_t(v[size_t(index)]));
          else write_float(out, y.dtype, at, float(v[size_t(index)]));
        } else {
          write_int(out, y.dtype, at, index);
        }
      };
      if (step.op == MilOp::reduce_argmax || step.op == MilOp::reduce_argmin) {
        int64_t best = 0;
        // The loop ends as soon as best is NaN, so the first NaN wins; the strict comparisons keep
        // the lower index on ties.
        for (int64_t a = 0; a < len && !std::isnan(v[size_t(best)]); ++a) {
          double c = v[size_t(a)], b = v[size_t(best)];
          if (std::isnan(c) || (step.op == MilOp::reduce_argmax ? c > b : c < b)) best = a;
        }
        put(0, best);
        continue;
      }
      std::iota(order.begin(), order.end(), 0);
      // stable_sort keeps equal values, and NaNs among themselves, in index order; the comparator
      // puts every NaN after every number in either direction.
      std::stable_sort(order.begin(), order.end(), [&](int64_t p, int64_t q) {
        double a = v[size_t(p)], b = v[size_t(q)];
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return ascending ? a < b : a > b;
      });
      // topk keeps the first k of the order; argsort keeps all len.
      for (int64_t j = 0; j < out_len; ++j) put(j, order[size_t(j)]);
    }
  });
}

}  // namespace

const KernelEntry& index_kernel() {
  static const KernelEntry entry{"index", check_index, nullptr, nullptr, run_index};
  return entry;
}

}  // namespace vorn::neural_engine
