// scatter, scatter_along_axis and scatter_nd (ints: mode code, then the axis
// for the first two), applying updates in row-major order to a copy of data,
// one thread so that the last of duplicate targets wins; and bilinear
// resampling of the last two axes from per-axis source tables.
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// Product of s[begin, end), stopping at s.size(); an empty range gives 1. For s = {2, 3, 4},
// product(s, 0, 1) = 2 and product(s, 2, 9) = 4.
int64_t product(const std::vector<int64_t>& s, size_t begin, size_t end) {
  int64_t n = 1;
  for (size_t d = begin; d < end && d < s.size(); ++d) n *= s[d];
  return n;
}

void check_scatter(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 3, 3);
  const PlanTensor& data = operand(plan, step, 0);
  const PlanTensor& idx = operand(plan, step, 1);
  const PlanTensor& upd = operand(plan, step, 2);
  const PlanTensor& y = plan.tensors[step.output];
  if (y.shape != data.shape || y.dtype != data.dtype || upd.dtype != data.dtype || !is_integer(idx.dtype))
    fail_step(step, "operand types");
  // Mode codes follow combine: 0 update, 1 add, 2 sub, 3 mul, 4 div, 5 max, 6 min.
  if (step.ints.empty() || step.ints[0] < 0 || step.ints[0] > 6) fail_step(step, "bad mode");
  std::vector<int64_t> want;
  // scatter_nd: the last index dimension K is the number of leading data dimensions each index
  // tuple addresses. Updates then have shape idx.shape without its last dimension, followed by
  // data.shape[K:]. For data [4, 5, 6] and idx [3, 2], K = 2 and updates must be [3, 6].
  if (step.op == MilOp::scatter_nd) {
    if (step.ints.size() != 1 || idx.shape.empty() || idx.shape.back() > int64_t(data.shape.size()))
      fail_step(step, "index depth");
    want.assign(idx.shape.begin(), idx.shape.end() - 1);
    want.insert(want.end(), data.shape.begin() + idx.shape.back(), data.shape.end());
  } else {
    if (step.ints.size() != 2 || step.ints[1] < 0 || step.ints[1] >= int64_t(data.shape.size())) fail_step(step, "bad axis");
    size_t axis = size_t(step.ints[1]);
    // scatter: the axis dimension of data is replaced by the whole index shape. For data [2, 5,
    // 3], axis 1 and idx [4], updates must be [2, 4, 3].
    if (step.op == MilOp::scatter) {
      want.assign(data.shape.begin(), data.shape.begin() + long(axis));
      want.insert(want.end(), idx.shape.begin(), idx.shape.end());
      want.insert(want.end(), data.shape.begin() + long(axis) + 1, data.shape.end());
    } else {
      // scatter_along_axis: one update per index element, so updates take the index shape exactly.
      if (idx.shape.size() != data.shape.size()) fail_step(step, "indices rank");
      want = idx.shape;
    }
  }
  if (upd.shape != want) fail_step(step, "updates shape");
}

// Float modes run in double. max and min test for NaN first because std::max and std::min keep the
// first operand when a comparison with NaN is false, which would make the result depend on operand
// order.
double combine(int64_t mode, double o, double u) {
  switch (mode) {
    case 0: return u;                    // update
    case 1: return o + u;                // add
    case 2: return o - u;                // sub
    case 3: return o * u;                // mul
    case 4: return o / u;                // div
    case 5: return std::isnan(o) || std::isnan(u) ? NAN : std::max(o, u);
    default: return std::isnan(o) || std::isnan(u) ? NAN : std::min(o, u);
  }
}

void run_scatter(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& data = operand(ctx.plan, step, 0);
  const PlanTensor& idx = operand(ctx.plan, step, 1);
  const PlanTensor& upd = operand(ctx.plan, step, 2);
  const void* indices = ctx.pointers[step.inputs[1]];
  const void* updates = ctx.pointers[step.inputs[2]];
  void* out = ctx.pointers[step.output];
  // Update modes read the prior value from out, so data must be copied in before any apply.
  // memmove tolerates out overlapping data.
  std::memmove(out, ctx.pointers[step.inputs[0]], data.byte_size());
  const int64_t mode = step.ints[0];
  const bool integer = is_integer(data.dtype);
  // A negative index is wrapped once by the dimension size: -1 becomes size - 1. Anything still
  // outside [0, size) fails, and the message reports the index as read.
  auto index_at = [&](int64_t i, int64_t size) {
    int64_t v = read_int(indices, idx.dtype, i);
    if (v < 0) v += size;
    if (v < 0 || v >= size)
      fail_step(step, "index " + std::to_string(read_int(indices, idx.dtype, i)) + " at position " + std::to_string(i) +
                          " is outside a dimension of size " + std::to_string(size));
    return v;
  };
  // Integer dtypes combine in int64 and write_int keeps the low bits for the dtype. Integer
  // division by zero yields 0 instead of trapping. Float dtypes go through combine and are rounded
  // once on write.
  auto apply = [&](int64_t target, int64_t u) {
    if (integer) {
      int64_t o = read_int(out, data.dtype, target), v = read_int(updates, upd.dtype, u);
      int64_t r = mode == 0 ? v : mode == 1 ? o + v : mode == 2 ? o - v : mode == 3 ? o * v
                  : mode == 4 ? (v == 0 ? 0 : o / v) : mode == 5 ? std::max(o, v) : std::min(o, v);
      write_int(out, data.dtype, target, r);
    } else {
      write_float(out, data.dtype, target,
                  float(combine(mode, read_float(out, data.dtype, target), read_float(updates, upd.dtype, u))));
    }
  };
  const std::vector<int64_t>& s = data.shape;
  if (step.op == MilOp::scatter) {
    size_t axis = size_t(step.ints[1]);
    // Data is viewed as [P, D, Q] and updates as [P, J, Q], with the index tensor flattened to J.
    // For data [2, 5, 3], axis 1 and J = 4, update (1, 2, q) lands at ((1*5 + k)*3 + q), where k
    // is index 2.
    int64_t P = product(s, 0, axis), J = idx.element_count(), D = s[axis], Q = product(s, axis + 1, s.size());
    for (int64_t p = 0; p < P; ++p)
      for (int64_t j = 0; j < J; ++j) {
        int64_t k = index_at(j, D);
        for (int64_t q = 0; q < Q; ++q) apply((p * D + k) * Q + q, (p * J + j) * Q + q);
      }
  } else if (step.op == MilOp::scatter_along_axis) {
    size_t axis = size_t(step.ints[1]);
    // The index and update tensors are viewed as [O, Di, I]. Each element keeps its outer and
    // inner coordinates and takes its axis coordinate from the index value, so the target is (o*D
    // + index)*I + i.
    int64_t O = product(idx.shape, 0, axis), Di = idx.shape[axis], D = s[axis];
    int64_t I = product(idx.shape, axis + 1, idx.shape.size());
    for (int64_t o = 0; o < O; ++o)
      for (int64_t k = 0; k < Di; ++k)
        for (int64_t i = 0; i < I; ++i) {
          int64_t at = (o * Di + k) * I + i;
          apply((o * D + index_at(at, D)) * I + i, at);
        }
  } else {
    size_t K = size_t(idx.shape.back());
    // Each of the J tuples is turned into a row-major offset over the first K data dimensions,
    // then R contiguous elements are updated. For data [4, 5, 6], the tuple (2, 3) gives offset
    // 2*5 + 3 = 13, covering elements 78 to 83.
    int64_t J = idx.element_count() / int64_t(K), R = product(s, K, s.size());
    for (int64_t j = 0; j < J; ++j) {
      int64_t offset = 0;
      for (size_t k = 0; k < K; ++k) offset = offset * s[k] + index_at(j * int64_t(K) + int64_t(k), s[k]);
      for (int64_t r = 0; r < R; ++r) apply(offset * R + r, j * R + r);
    }
  }
}

// Bilinear: ints Hout pairs (i0, i1) then Wout pairs; floats the fractions, H then W.
void check_bilinear(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  size_t r = x.shape.size();
  if (r < 2 || y.shape.size() != r || y.dtype != x.dtype) fail_step(step, "result");
  for (size_t d = 0; d + 2 < r; ++d)
    if (y.shape[d] != x.shape[d]) fail_step(step, "result");
  int64_t ho = y.shape[r - 2], wo = y.shape[r - 1];
  if (step.ints.size() != size_t(2 * (ho + wo)) || step.floats.size() != size_t(ho + wo)) fail_step(step, "tables");
  for (size_t i = 0; i < step.ints.size(); ++i) {
    // The first 2*ho ints are row sources, bounded by the input height, and the rest are column
    // sources, bounded by the width. For ho = 3 and wo = 4 there are 14 ints (0–5 rows, 6–13
    // columns) and 7 floats.
    int64_t limit = i < size_t(2 * ho) ? x.shape[r - 2] : x.shape[r - 1];
    if (step.ints[i] < 0 || step.ints[i] >= limit) fail_step(step, "source outside x");
  }
}

void run_bilinear(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const PlanTensor& y = ctx.tensor(step.output);
  size_t r = x.shape.size();
  int64_t hi = x.shape[r - 2], wi = x.shape[r - 1], ho = y.shape[r - 2], wo = y.shape[r - 1];
  // planes is the product of all leading dimensions, each holding one hi x wi image.
  int64_t planes = x.element_count() / (hi * wi);
  const void* in = ctx.pointers[step.inputs[0]];
  void* out = ctx.pointers[step.output];
  // Work is split over (plane, output row) pairs in grains of 8. Each pair writes its own output
  // row, so workers never share a destination.
  parallel_for(size_t(planes * ho), 8, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      // For ho = 3, u = 7 gives plane 2 and row 1.
      int64_t p = int64_t(u) / ho, h = int64_t(u) % ho;
      int64_t h0 = step.ints[size_t(2 * h)], h1 = step.ints[size_t(2 * h + 1)];
      float fh = step.floats[size_t(h)];
      for (int64_t w = 0; w < wo; ++w) {
        int64_t w0 = step.ints[size_t(2 * ho + 2 * w)], w1 = step.ints[size_t(2 * ho + 2 * w + 1)];
        float fw = step.floats[size_t(ho + w)];
        auto at = [&](int64_t a, int64_t b) { return read_float(in, x.dtype, (p * hi + a) * wi + b); };
        // fw weights the w1 column and fh weights the h1 row. With fw = 0.25, top = 0.75*x[h0][w0]
        // + 0.25*x[h0][w1].
        float top = (1 - fw) * at(h0, w0) + fw * at(h0, w1), bottom = (1 - fw) * at(h1, w0) + fw * at(h1, w1);
        write_float(out, y.dtype, (p * ho + h) * wo + w, (1 - fh) * top + fh * bottom);
      }
    }
  });
}

}  // namespace

const KernelEntry& scatter_kernel() {
  // A function-local static, built on the first call; every call returns the same entry.
  static const KernelEntry entry{"scatter", check_scatter, nullptr, nullptr, run_scatter};
  return entry;
}
const KernelEntry& bilinear_kernel() {
  static const KernelEntry entry{"bilinear", check_bilinear, nullptr, nullptr, run_bilinear};
  return entry;
}

}  // namespace vorn::neural_engine
