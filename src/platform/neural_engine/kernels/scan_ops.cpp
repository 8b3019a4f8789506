// cumsum, band_part and one_hot.
// cumsum: ints axis, exclusive, reverse; sums in double (int64 for integers)
// in sequence order, rounded once. band_part: ints lower, upper over the
// last two axes. one_hot: ints axis, depth; floats on, off.
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// one_hot inserts depth at the given axis, which may equal the rank to append it. For example, x
// [2,3] with axis 1 and depth 4 gives [2,4,3].
void check_scan(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  if (step.op == MilOp::one_hot) {
    if (step.ints.size() != 2 || step.floats.size() != 2 || !is_integer(x.dtype)) fail_step(step, "one_hot parameters");
    std::vector<int64_t> want = x.shape;
    if (step.ints[0] < 0 || step.ints[0] > int64_t(want.size()) || step.ints[1] < 1) fail_step(step, "bad axis or depth");
    want.insert(want.begin() + step.ints[0], step.ints[1]);
    if (y.shape != want) fail_step(step, "result shape");
    return;
  }
  if (y.shape != x.shape || y.dtype != x.dtype) fail_step(step, "result must match x");
  if (step.op == MilOp::cumsum) {
    if (step.ints.size() != 3 || step.ints[0] < 0 || step.ints[0] >= int64_t(x.shape.size()))
      fail_step(step, "bad axis");
  } else if (step.ints.size() != 2 || x.shape.size() < 2) {
    fail_step(step, "band_part parameters");
  }
}

void run_scan(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const PlanTensor& y = ctx.tensor(step.output);
  const void* in = ctx.pointers[step.inputs[0]];
  void* out = ctx.pointers[step.output];
  const size_t r = x.shape.size();
  if (step.op == MilOp::band_part) {
    const int64_t rows = x.shape[r - 2], cols = x.shape[r - 1], lower = step.ints[0], upper = step.ints[1];
    const size_t size = dtype_size(x.dtype);
    for (int64_t i = 0; i < x.element_count(); ++i) {
      // m is the row and n the column within the last two axes. With lower 0 and upper 1, only the
      // diagonal and the first superdiagonal are kept.
      int64_t m = (i / cols) % rows, n = i % cols;
      bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
      const auto* src = static_cast<const uint8_t*>(in) + i * int64_t(size);
      auto* dst = static_cast<uint8_t*>(out) + i * int64_t(size);
      // Elements are copied or zeroed byte by byte, so any dtype size works.
      for (size_t b = 0; b < size; ++b) dst[b] = keep ? src[b] : 0;
    }
    return;
  }
  if (step.op == MilOp::one_hot) {
    const int64_t axis = step.ints[0], depth = step.ints[1];
    int64_t outer = 1, inner = 1;
    // outer is the product of the axes before axis and inner the product of the rest. The output
    // puts depth between them.
    for (size_t d = 0; d < r; ++d) (int64_t(d) < axis ? outer : inner) *= x.shape[d];
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t k = 0; k < depth; ++k)
        for (int64_t i = 0; i < inner; ++i) {
          // An index outside [0, depth) gives a vector of off values.
          bool on = read_int(in, x.dtype, o * inner + i) == k;
          // floats[0] is the on value and floats[1] the off value.
          write_float(out, y.dtype, (o * depth + k) * inner + i, step.floats[on ? 0 : 1]);
        }
    return;
  }
  const size_t axis = size_t(step.ints[0]);
  const bool exclusive = step.ints[1] != 0, reverse = step.ints[2] != 0;
  int64_t outer = 1, inner = 1, len = x.shape[axis];
  for (size_t d = 0; d < r; ++d) {
    if (d < axis) outer *= x.shape[d];
    if (d > axis) inner *= x.shape[d];
  }
  const bool integer = is_integer(x.dtype);
  // Each work item is one line along the axis. Lines are independent, so chunks never write the
  // same element.
  parallel_for(size_t(outer * inner), 64, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / inner, i = int64_t(u) % inner;
      double sum = 0;
      int64_t isum = 0;
      for (int64_t s = 0; s < len; ++s) {
        int64_t a = reverse ? len - 1 - s : s;
        int64_t at = (o * len + a) * inner + i;
        double v = integer ? 0.0 : double(read_float(in, x.dtype, at));
        int64_t iv = integer ? read_int(in, x.dtype, at) : 0;
        // An exclusive scan writes before adding the current value, so [1,2,3] gives [0,1,3].
        // Inclusive reverse gives [6,5,3].
        if (!exclusive) sum += v, isum += iv;
        // Only the sum that matches the dtype is non-zero. The float sum stays in double and is
        // rounded only when it is written.
        if (integer) write_int(out, y.dtype, at, isum);
        else write_float(out, y.dtype, at, float(sum));
        if (exclusive) sum += v, isum += iv;
      }
    }
  });
}

}  // namespace

const KernelEntry& scan_kernel() {
  static const KernelEntry entry{"scan", check_scan, nullptr, nullptr, run_scan};
  return entry;
}

}  // namespace vorn::neural_engine
