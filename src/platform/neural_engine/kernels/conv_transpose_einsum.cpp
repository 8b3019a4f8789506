// conv_transpose's check and its scatter form (the reference; the fast path
// is conv_transpose_fast.cpp), and the einsum the definitions accept
// (a matrix product over x's last axis and y's axis -3, with batch axes -2
// and -4 broadcasting), both accumulating in fp32 and rounding once.
// conv_transpose: operands x, weight, optional bias; ints groups, S, then
// strides, dilations and padding before (S each).
#include <algorithm>
#include <vector>

#include "platform/neural_engine/kernels/conv_transpose.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// The ints are groups (at least 1), the spatial rank s (1 to 3), then s strides, s dilations and s
// paddings. With s = 2 that is 2 + 3 * 2 = 8 ints.
void check_conv_transpose(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 3);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& w = operand(plan, step, 1);
  const PlanTensor& y = plan.tensors[step.output];
  if (step.ints.size() < 2 || step.ints[1] < 1 || step.ints[1] > 3 ||
      step.ints.size() != 2 + 3 * size_t(step.ints[1]) || step.ints[0] < 1)
    fail_step(step, "conv_transpose parameters");
  size_t s = size_t(step.ints[1]);
  int64_t groups = step.ints[0];
  if (x.shape.size() != 2 + s || w.shape.size() != 2 + s || y.shape.size() != 2 + s || y.dtype != x.dtype)
    fail_step(step, "ranks");
  // The weight's first dim must equal Cin, Cin must split evenly into groups, and Cout is the
  // weight's Cout_g times groups.
  if (x.shape[1] != w.shape[0] || x.shape[1] % groups != 0 || y.shape[1] != w.shape[1] * groups || y.shape[0] != x.shape[0])
    fail_step(step, "channels");
  if (has_operand(step, 2) && operand(plan, step, 2).element_count() != y.shape[1]) fail_step(step, "bias");
  // The first 2s values after the two leading ints are strides and dilations, which must be at
  // least 1; the last s are paddings, which must be at least 0. The output's spatial sizes are
  // taken as given, and taps landing outside them are dropped.
  for (size_t i = 0; i < 3 * s; ++i)
    if (step.ints[2 + i] < (i < 2 * s ? 1 : 0)) fail_step(step, "strides, dilations or padding");
}

// The scatter form: every input value times every tap added at the output
// position the tap shifts it to.
void conv_transpose_reference(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const PlanTensor& w = operand(ctx.plan, step, 1);
  const PlanTensor& y = ctx.tensor(step.output);
  const ConvTransposeShape c = conv_transpose_shape(ctx.plan, step);
  const int64_t groups = c.groups;
  const int64_t *D = c.in, *O = c.out, *K = c.k, *st = c.stride, *dl = c.dil, *pb = c.pad;
  const int64_t N = x.shape[0], Cin = x.shape[1], Cout = y.shape[1], Cig = Cin / groups, Cog = Cout / groups;
  const int64_t in_plane = D[0] * D[1] * D[2], out_plane = O[0] * O[1] * O[2], kernel = K[0] * K[1] * K[2];
  const void* in = ctx.pointers[step.inputs[0]];
  const void* weight = ctx.pointers[step.inputs[1]];
  const bool biased = has_operand(step, 2);
  // Each unit is one (image, output channel) plane. Each thread allocates its acc plane once and
  // reuses it for every unit in its range.
  parallel_for(size_t(N * Cout), 1, [&](size_t begin, size_t end) {
    std::vector<float> acc(static_cast<size_t>(out_plane));
    for (size_t u = begin; u < end; ++u) {
      // With Cout 8 and groups 2 (Cog 4), u = 13 gives n = 1, co = 5 and g = 1, so only input
      // channels [Cig, 2 * Cig) feed it.
      int64_t n = int64_t(u) / Cout, co = int64_t(u) % Cout, g = co / Cog;
      float b = biased ? read_float(ctx.pointers[step.inputs[2]], operand(ctx.plan, step, 2).dtype, co) : 0.0f;
      // Starting the plane at the bias adds the bias exactly once per output value.
      std::fill(acc.begin(), acc.end(), b);
      for (int64_t ci = g * Cig; ci < (g + 1) * Cig; ++ci)
        for (int64_t i0 = 0; i0 < D[0]; ++i0)
          for (int64_t i1 = 0; i1 < D[1]; ++i1)
            for (int64_t i2 = 0; i2 < D[2]; ++i2) {
              float v = read_float(in, x.dtype, (n * Cin + ci) * in_plane + (i0 * D[1] + i1) * D[2] + i2);
              for (int64_t k0 = 0; k0 < K[0]; ++k0) {
                // Input position i under tap k lands at i * stride + k * dil - pad. For example,
                // stride 2, dil 1, pad 1, i = 3, k = 0 gives 5. Positions below 0 or at or past
                // the output size are skipped.
                int64_t o0 = i0 * st[0] + k0 * dl[0] - pb[0];
                if (o0 < 0 || o0 >= O[0]) continue;
                for (int64_t k1 = 0; k1 < K[1]; ++k1) {
                  int64_t o1 = i1 * st[1] + k1 * dl[1] - pb[1];
                  if (o1 < 0 || o1 >= O[1]) continue;
                  for (int64_t k2 = 0; k2 < K[2]; ++k2) {
                    int64_t o2 = i2 * st[2] + k2 * dl[2] - pb[2];
                    if (o2 < 0 || o2 >= O[2]) continue;
                    // The weight is [Cin, Cout_g, taps]: the row is (ci, co within its group),
                    // then the flat tap index.
                    float wv = read_float(weight, w.dtype, (ci * Cog + co % Cog) * kernel + (k0 * K[1] + k1) * K[2] + k2);
                    acc[size_t((o0 * O[1] + o1) * O[2] + o2)] += v * wv;
                  }
                }
              }
            }
      // u = n * Cout + co, so the plane starts at u * out_plane in y. This is the only rounding to
      // y's dtype.
      for (int64_t o = 0; o < out_plane; ++o) write_float(ctx.pointers[step.output], y.dtype, int64_t(u) * out_plane + o, acc[size_t(o)]);
    }
  });
}

void run_conv_transpose(const KernelContext& ctx) {
  // The fast path's scratch is the size scratch_conv_transpose reports for the same shape. Without
  // a bias, the operand pointer is null and its dtype is only a placeholder.
  if (ctx.reference) return conv_transpose_reference(ctx);
  const PlanStep& step = ctx.step;
  const bool biased = has_operand(step, 2);
  ConvTransposeOperands o{ctx.pointers[step.inputs[0]],
                          ctx.pointers[step.inputs[1]],
                          biased ? ctx.pointers[step.inputs[2]] : nullptr,
                          operand(ctx.plan, step, 0).dtype,
                          operand(ctx.plan, step, 1).dtype,
                          biased ? operand(ctx.plan, step, 2).dtype : DType::fp32,
                          ctx.pointers[step.output],
                          ctx.tensor(step.output).dtype};
  conv_transpose_fast(conv_transpose_shape(ctx.plan, step), o, reinterpret_cast<float*>(ctx.scratch));
}

uint64_t scratch_conv_transpose(const Plan& plan, const PlanStep& step) {
  return conv_transpose_scratch(conv_transpose_shape(plan, step));
}

// einsum operands of rank 3 or 4 read as [B, C, H, W] and [B, W, H, U].
void check_einsum(const Plan& plan, const PlanStep& step) {
  // Exactly two operands. Rank 4 reads [B, C, H, W] against [B, W, H, U]; rank 3 drops B.
  require_operands(plan, step, 2, 2);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = operand(plan, step, 1);
  const PlanTensor& z = plan.tensors[step.output];
  size_t r = x.shape.size();
  if ((r != 3 && r != 4) || y.shape.size() != r || z.shape.size() != r || y.dtype != x.dtype || z.dtype != x.dtype)
    fail_step(step, "einsum operands");
  // `back` counts from the end: 1 is the last axis, 3 is axis -3.
  auto dim = [&](const PlanTensor& t, int back) { return t.shape[r - size_t(back)]; };
  if (dim(x, 1) != dim(y, 3)) fail_step(step, "contracted sizes differ");
  // A batch axis matches if the sizes are equal or either one is 1.
  if (r == 4 && dim(x, 4) != dim(y, 4) && dim(x, 4) != 1 && dim(y, 4) != 1) fail_step(step, "batch sizes");
  if (dim(x, 2) != dim(y, 2) && dim(x, 2) != 1 && dim(y, 2) != 1) fail_step(step, "batch sizes");
  // The result is [B, C, H, U], with B and H the broadcast sizes.
  if (dim(z, 1) != dim(y, 1) || dim(z, 3) != dim(x, 3) || dim(z, 2) != std::max(dim(x, 2), dim(y, 2)) ||
      (r == 4 && dim(z, 4) != std::max(dim(x, 4), dim(y, 4))))
    fail_step(step, "result shape");
}

void run_einsum(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = operand(ctx.plan, ctx.step, 1);
  const PlanTensor& z = ctx.tensor(ctx.step.output);
  size_t r = x.shape.size();
  int64_t xb = r == 4 ? x.shape[0] : 1, yb = r == 4 ? y.shape[0] : 1, B = std::max(xb, yb);
  int64_t C = x.shape[r - 3], xh = x.shape[r - 2], yh = y.shape[r - 2], H = std::max(xh, yh);
  int64_t W = x.shape[r - 1], U = y.shape[r - 1];
  const void* a = ctx.pointers[ctx.step.inputs[0]];
  const void* b = ctx.pointers[ctx.step.inputs[1]];
  // Each unit is one output row (b, c, h) of U values, with a grain of 4.
  parallel_for(size_t(B * C * H), 4, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      // With C 3 and H 2, t = 7 gives bb = 1, c = 0 and h = 1.
      int64_t bb = int64_t(t) / (C * H), c = (int64_t(t) / H) % C, h = int64_t(t) % H;
      // A size-1 batch axis is always read at index 0, so it broadcasts.
      int64_t bx = xb == 1 ? 0 : bb, by = yb == 1 ? 0 : bb, hx = xh == 1 ? 0 : h, hy = yh == 1 ? 0 : h;
      for (int64_t u = 0; u < U; ++u) {
        float acc = 0;
        for (int64_t w = 0; w < W; ++w)
          acc += read_float(a, x.dtype, ((bx * C + c) * xh + hx) * W + w) *
                 read_float(b, y.dtype, ((by * W + w) * yh + hy) * U + u);
        // t enumerates (b, c, h) in z's order, so the row starts at t * U.
        write_float(ctx.pointers[ctx.step.output], z.dtype, int64_t(t) * U + u, acc);
      }
    }
  });
}

}  // namespace

ConvTransposeShape conv_transpose_shape(const Plan& plan, const PlanStep& step) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& w = operand(plan, step, 1);
  const PlanTensor& y = plan.tensors[step.output];
  const size_t s = size_t(step.ints[1]);
  ConvTransposeShape c;
  c.groups = step.ints[0];
  c.n = x.shape[0];
  c.cin = x.shape[1];
  c.cout = y.shape[1];
  for (size_t d = 0; d < s; ++d) {
    // Spatial dims fill the last s of the three slots. With s = 2, d = 0 and d = 1 go to slots 1
    // and 2, and slot 0 keeps its defaults.
    size_t k = 3 - s + d;
    c.in[k] = x.shape[2 + d];
    c.out[k] = y.shape[2 + d];
    c.k[k] = w.shape[2 + d];
    c.stride[k] = step.ints[2 + d];
    c.dil[k] = step.ints[2 + s + d];
    c.pad[k] = step.ints[2 + 2 * s + d];
  }
  return c;
}

const KernelEntry& conv_transpose_kernel() {
  // A function-local static, built on first use. Only conv_transpose registers a scratch-size
  // function.
  static const KernelEntry entry{"conv_transpose", check_conv_transpose, nullptr, scratch_conv_transpose,
                                 run_conv_transpose};
  return entry;
}
const KernelEntry& einsum_kernel() {
  static const KernelEntry entry{"einsum", check_einsum, nullptr, nullptr, run_einsum};
  return entry;
}

}  // namespace vorn::neural_engine
