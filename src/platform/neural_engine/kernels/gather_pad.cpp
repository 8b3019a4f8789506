// Index-driven data movement: gather, gather_along_axis and gather_nd read
// their indices at run time (a negative index counts from the end, one out
// of range stops the run with an error rather than reading outside x); the
// remap kernel maps each output position to a source position or a constant.
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// Multiplies dimensions [begin, end), clipped to the rank; an empty range gives 1. For shape
// {2,3,4}, product(1,3) is 12 and product(2,2) is 1.
int64_t product(const std::vector<int64_t>& shape, size_t begin, size_t end) {
  int64_t n = 1;
  for (size_t d = begin; d < end && d < shape.size(); ++d) n *= shape[d];
  return n;
}

bool integer_dtype(DType d) { return is_integer(d); }

void check_gather(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 2);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& idx = operand(plan, step, 1);
  const PlanTensor& y = plan.tensors[step.output];
  if (y.dtype != x.dtype) fail_step(step, "result dtype differs from x");
  if (!integer_dtype(idx.dtype)) fail_step(step, "indices must be integers");
  std::vector<int64_t> want;
  if (step.op == MilOp::gather) {
    if (step.ints.size() != 2) fail_step(step, "gather parameters");
    // ints holds axis then batch_dims; batch_dims may not pass the axis or the indices' rank. For
    // x {5,7}, indices {3}, axis 0 and batch_dims 0, the result must be {3,7}.
    size_t axis = size_t(step.ints[0]), b = size_t(step.ints[1]);
    if (axis >= x.shape.size() || b > axis || b > idx.shape.size()) fail_step(step, "bad axis or batch_dims");
    want.assign(x.shape.begin(), x.shape.begin() + long(axis));
    want.insert(want.end(), idx.shape.begin() + long(b), idx.shape.end());
    want.insert(want.end(), x.shape.begin() + long(axis) + 1, x.shape.end());
  } else if (step.op == MilOp::gather_along_axis) {
    // The result takes the indices' shape; only equal rank is required, so the indices may be
    // smaller than x on the other axes.
    if (step.ints.size() != 1 || step.ints[0] < 0 || step.ints[0] >= int64_t(x.shape.size()))
      fail_step(step, "bad axis");
    if (idx.shape.size() != x.shape.size()) fail_step(step, "indices and x ranks differ");
    want = idx.shape;
  } else {
    if (step.ints.size() != 1 || idx.shape.empty()) fail_step(step, "gather_nd parameters");
    // The indices' last dimension k is how many leading axes of x (after the b batch axes) one
    // index tuple addresses. For x {2,4,6}, indices {2,3,1} and b 1, the result is {2,3,6}.
    size_t b = size_t(step.ints[0]), k = size_t(idx.shape.back());
    if (b + k > x.shape.size() || b >= idx.shape.size()) fail_step(step, "index depth exceeds x");
    want.assign(idx.shape.begin(), idx.shape.end() - 1);
    want.insert(want.end(), x.shape.begin() + long(b + k), x.shape.end());
  }
  if (y.shape != want) fail_step(step, "result shape");
}

// The index at `i` checked against a dimension of `size`.
int64_t index_at(const KernelContext& ctx, const void* indices, DType dtype, int64_t i, int64_t size) {
  int64_t v = read_int(indices, dtype, i);
  // A negative index wraps once, so with size 5, -1 becomes 4 but -6 stays negative and fails; the
  // message shows the index as read.
  if (v < 0) v += size;
  if (v < 0 || v >= size) {
    fail_step(ctx.step, "index " + std::to_string(read_int(indices, dtype, i)) + " at position " +
                            std::to_string(i) + " is outside a dimension of size " + std::to_string(size));
  }
  return v;
}

void run_gather(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& idx = operand(ctx.plan, ctx.step, 1);
  const auto* in = ctx.data<const uint8_t>(ctx.step.inputs[0]);
  const void* indices = ctx.data(ctx.step.inputs[1]);
  auto* out = ctx.data<uint8_t>(ctx.step.output);
  const int64_t size = int64_t(dtype_size(x.dtype));
  if (ctx.step.op == MilOp::gather) {
    size_t axis = size_t(ctx.step.ints[0]), b = size_t(ctx.step.ints[1]);
    int64_t B = product(x.shape, 0, b), P = product(x.shape, b, axis), J = product(idx.shape, b, idx.shape.size());
    int64_t D = x.shape[axis], I = product(x.shape, axis + 1, x.shape.size()) * size;
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t p = 0; p < P; ++p)
        for (int64_t j = 0; j < J; ++j) {
          int64_t k = index_at(ctx, indices, idx.dtype, bb * J + j, D);
          std::memcpy(out + ((bb * P + p) * J + j) * I, in + ((bb * P + p) * D + k) * I, size_t(I));
        }
  } else if (ctx.step.op == MilOp::gather_along_axis) {
    size_t axis = size_t(ctx.step.ints[0]);
    int64_t O = product(idx.shape, 0, axis), Di = idx.shape[axis], Dx = x.shape[axis];
    int64_t I = product(idx.shape, axis + 1, idx.shape.size());
    int64_t Ix = product(x.shape, axis + 1, x.shape.size());
    for (int64_t o = 0; o < O; ++o)
      for (int64_t k = 0; k < Di; ++k)
        for (int64_t i = 0; i < I; ++i) {
          int64_t at = (o * Di + k) * I + i;
          int64_t src = index_at(ctx, indices, idx.dtype, at, Dx);
          std::memcpy(out + at * size, in + ((o * Dx + src) * Ix + i) * size, size_t(size));
        }
  } else {
    size_t b = size_t(ctx.step.ints[0]), K = size_t(idx.shape.back());
    // J index tuples per batch, R bytes per copied slice, X bytes per batch of x.
    int64_t B = product(x.shape, 0, b), J = product(idx.shape, b, idx.shape.size() - 1);
    int64_t R = product(x.shape, b + K, x.shape.size()) * size, X = product(x.shape, b, x.shape.size()) * size;
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t j = 0; j < J; ++j) {
        int64_t offset = 0;
        for (size_t k = 0; k < K; ++k) {
          // A coordinate's stride is the product of the later indexed axes times R. For fp32 x
          // {4,5,6}, b 0 and K 2: R is 24 bytes, coordinate 0 has stride 120 and coordinate 1 has
          // stride 24.
          int64_t stride = product(x.shape, b + k + 1, b + K) * R;
          offset += index_at(ctx, indices, idx.dtype, int64_t((bb * J + j) * int64_t(K) + int64_t(k)),
                             x.shape[b + k]) * stride;
        }
        std::memcpy(out + (bb * J + j) * R, in + bb * X + offset, size_t(R));
      }
  }
}

// remap (pad, upsample_nearest_neighbor, resize_nearest_neighbor): every
// output position takes, axis by axis, a source position of x from a table,
// or the constant where the table says -1. ints: for each axis of the result
// its size and that many source positions; floats: the constant.
std::vector<std::vector<int64_t>> read_tables(const Plan& plan, const PlanStep& step) {
  // For x {3} padded by one on each side, y is {5} and ints are {5, -1, 0, 1, 2, -1}; each axis's
  // run starts with y's size, every entry lies in [-1, x's size), and the runs must use up ints
  // exactly.
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  if (y.dtype != x.dtype || y.shape.size() != x.shape.size() || step.floats.size() != 1)
    fail_step(step, "remap parameters");
  std::vector<std::vector<int64_t>> tables;
  size_t at = 0;
  for (size_t d = 0; d < x.shape.size(); ++d) {
    if (at >= step.ints.size() || step.ints[at] != y.shape[d] || step.ints.size() - at - 1 < size_t(y.shape[d]))
      fail_step(step, "remap table of axis " + std::to_string(d));
    tables.emplace_back(step.ints.begin() + long(at + 1), step.ints.begin() + long(at + 1 + size_t(y.shape[d])));
    for (int64_t s : tables.back())
      if (s < -1 || s >= x.shape[d]) fail_step(step, "remap source outside x");
    at += 1 + size_t(y.shape[d]);
  }
  if (at != step.ints.size()) fail_step(step, "remap parameters");
  return tables;
}

// Checking only validates; the tables are rebuilt at run time.
void check_remap(const Plan& plan, const PlanStep& step) { read_tables(plan, step); }

void run_remap(const KernelContext& ctx) {
  const std::vector<std::vector<int64_t>> source = read_tables(ctx.plan, ctx.step);
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  const size_t r = x.shape.size();
  const size_t size = dtype_size(x.dtype);
  uint8_t fill[4] = {0, 0, 0, 0};
  // The constant is encoded once in x's dtype, and padding copies take their size bytes from this
  // buffer.
  write_float(fill, x.dtype, 0, ctx.step.floats[0]);
  std::vector<int64_t> strides = contiguous_strides(x.shape);
  const auto* in = ctx.data<const uint8_t>(ctx.step.inputs[0]);
  auto* out = ctx.data<uint8_t>(ctx.step.output);
  // The last axis is one row; all leading axes are flattened into the row count.
  int64_t inner = r ? y.shape[r - 1] : 1;
  int64_t rows = y.element_count() / inner;
  parallel_for(size_t(rows), 16, [&](size_t begin, size_t end) {
    for (size_t row = begin; row < end; ++row) {
      int64_t offset = 0, rest = int64_t(row);
      bool constant_row = false;
      // Walks the leading axes from innermost outward, taking row's digits in y's shape. For y
      // {2,3,W}, row 4 gives position 1 on axis 1, then 1 on axis 0. A -1 on any of these axes
      // makes the whole row the constant.
      for (size_t d = r - 1; d-- > 0;) {
        int64_t s = source[d][size_t(rest % y.shape[d])];
        rest /= y.shape[d];
        if (s < 0) constant_row = true;
        else offset += s * strides[d];
      }
      uint8_t* dst = out + int64_t(row) * inner * int64_t(size);
      for (int64_t j = 0; j < inner; ++j) {
        // Within a row, each element takes its source from the last axis's table, offset by the
        // row's source start.
        int64_t s = constant_row ? -1 : source[r - 1][size_t(j)];
        std::memcpy(dst + j * int64_t(size), s < 0 ? fill : in + (offset + s) * int64_t(size), size);
      }
    }
  });
}

}  // namespace

const KernelEntry& gather_kernel() {
  // Name, shape check and runner; the two middle slots are left null.
  static const KernelEntry entry{"gather", check_gather, nullptr, nullptr, run_gather};
  return entry;
}
const KernelEntry& remap_kernel() {
  static const KernelEntry entry{"remap", check_remap, nullptr, nullptr, run_remap};
  return entry;
}

}  // namespace vorn::neural_engine
