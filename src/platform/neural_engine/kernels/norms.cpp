// instance_norm, l2_norm and local_response_norm. Sums run in double over
// fp32-read elements, one group (an (n, c) plane, a batch entry or a channel
// window) at a time; results are rounded once to the result dtype.
#include <cmath>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// Norm inputs and results are restricted to these two float types.
bool float_dtype(DType d) { return d == DType::fp16 || d == DType::fp32; }

// instance_norm: x, gamma [C], beta [C]; floats epsilon.
// l2_norm: x; floats epsilon.
// local_response_norm: x; ints size, channel axis; floats alpha, beta, k.
void check_norm(const Plan& plan, const PlanStep& step) {
  // Only instance_norm takes gamma and beta; the other two take x alone.
  const size_t operands = step.op == MilOp::instance_norm ? 3 : 1;
  require_operands(plan, step, operands, operands);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  // The result must match x in shape and dtype, so run_norm reads and writes with x's dtype
  // throughout.
  if (y.shape != x.shape || y.dtype != x.dtype || !float_dtype(x.dtype)) fail_step(step, "result must match x");
  // instance_norm takes channels from axis 1 and its planes from axes 2 onward, and l2_norm's
  // groups span the last three axes, so both need rank 3.
  if (x.shape.size() < 3) fail_step(step, "x needs rank 3 or more");
  if (step.op == MilOp::instance_norm) {
    for (size_t i = 1; i < 3; ++i) {
      const PlanTensor& p = operand(plan, step, i);
      if (p.element_count() != x.shape[1] || !float_dtype(p.dtype)) fail_step(step, "gamma and beta need [C]");
    }
    if (step.floats.size() != 1) fail_step(step, "missing epsilon");
  } else if (step.op == MilOp::l2_norm) {
    if (step.floats.size() != 1) fail_step(step, "missing epsilon");
  } else {
    // size must be at least 1 and the axis inside x's rank, with the floats alpha, beta and k.
    if (step.ints.size() != 2 || step.ints[0] < 1 || step.ints[1] < 0 || step.ints[1] >= int64_t(x.shape.size()) ||
        step.floats.size() != 3)
      fail_step(step, "local_response_norm parameters");
  }
}

void run_norm(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const DType dt = x.dtype;
  const void* in = ctx.pointers[step.inputs[0]];
  void* out = ctx.pointers[step.output];
  const std::vector<int64_t>& s = x.shape;
  if (step.op == MilOp::instance_norm || step.op == MilOp::l2_norm) {
    // Groups: (n, c) planes, or batch entries over the last three axes.
    int64_t group = 1;
    // Example: x [2, 4, 5, 5] gives instance_norm groups of 25 (8 groups) and l2_norm groups of 4
    // * 5 * 5 = 100 (2 groups).
    for (size_t d = step.op == MilOp::instance_norm ? 2 : s.size() - 3; d < s.size(); ++d) group *= s[d];
    int64_t groups = x.element_count() / group;
    parallel_for(size_t(groups), 1, [&](size_t begin, size_t end) {
      for (size_t g = begin; g < end; ++g) {
        int64_t base = int64_t(g) * group;
        double eps = step.floats[0];
        if (step.op == MilOp::l2_norm) {
          double sq = 0;
          // Each element is read twice and squared in double, so the sum does not round to fp32
          // along the way.
          for (int64_t i = 0; i < group; ++i) sq += double(read_float(in, dt, base + i)) * read_float(in, dt, base + i);
          // eps is added under the root, so with a positive eps an all-zero group writes zeros.
          double scale = 1.0 / std::sqrt(sq + eps);
          for (int64_t i = 0; i < group; ++i) write_float(out, dt, base + i, float(read_float(in, dt, base + i) * scale));
          continue;
        }
        // Planes are laid out with the channel varying fastest, so g % C is the channel: g = 5
        // with C = 4 is n 1, c 1.
        int64_t c = int64_t(g) % s[1];
        double mean = 0, var = 0;
        for (int64_t i = 0; i < group; ++i) mean += read_float(in, dt, base + i);
        // The mean is taken in a first pass and the variance, divided by the group size, in a
        // second.
        mean /= double(group);
        for (int64_t i = 0; i < group; ++i) {
          double d = read_float(in, dt, base + i) - mean;
          var += d * d;
        }
        var /= double(group);
        const PlanTensor& gamma = operand(ctx.plan, step, 1);
        const PlanTensor& beta = operand(ctx.plan, step, 2);
        // gamma is folded into the scale, so each element costs one multiply and one add.
        double scale = read_float(ctx.pointers[step.inputs[1]], gamma.dtype, c) / std::sqrt(var + eps);
        double shift = read_float(ctx.pointers[step.inputs[2]], beta.dtype, c);
        for (int64_t i = 0; i < group; ++i)
          write_float(out, dt, base + i, float((read_float(in, dt, base + i) - mean) * scale + shift));
      }
    });
    return;
  }
  // local_response_norm across the channel axis.
  const int64_t size = step.ints[0];
  const size_t axis = size_t(step.ints[1]);
  int64_t outer = 1, inner = 1, channels = s[axis];
  for (size_t d = 0; d < s.size(); ++d) {
    if (d < axis) outer *= s[d];
    if (d > axis) inner *= s[d];
  }
  const double alpha = step.floats[0], beta = step.floats[1], k = step.floats[2];
  // The window reaches lo channels below and hi above: size 5 gives 2 and 2, size 4 gives 2 and 1.
  // It is clipped at the edges, but the divisor stays size.
  const int64_t lo = size / 2, hi = (size - 1) / 2;
  // Each unit is one (outer, inner) position and runs through all its channels, with at least 64
  // units per worker share.
  parallel_for(size_t(outer * inner), 64, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / inner, i = int64_t(u) % inner;
      auto at = [&](int64_t c) { return (o * channels + c) * inner + i; };
      for (int64_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (int64_t q = std::max<int64_t>(0, c - lo); q <= std::min(channels - 1, c + hi); ++q) {
          double v = read_float(in, dt, at(q));
          sum += v * v;
        }
        double v = read_float(in, dt, at(c));
        // out = v / (k + alpha / size * sum) ^ beta, computed in double and rounded once.
        write_float(out, dt, at(c), float(v / std::pow(k + alpha / double(size) * sum, beta)));
      }
    }
  });
}

}  // namespace

const KernelEntry& norm_kernel() {
  // norms keep no prepared state and use no scratch.
  static const KernelEntry entry{"norm", check_norm, nullptr, nullptr, run_norm};
  return entry;
}

}  // namespace vorn::neural_engine
