// Data movement: transpose, reshape, concat, slice_by_index, stack and the
// strided views copy elements unchanged (no rounding), in any dtype.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"

namespace vorn::neural_engine {
namespace {

// Every operand must share the result's dtype, which lets the kernels here move raw elements of
// dtype_size bytes with no conversion; string tensors are refused.
void require_same_dtype(const Plan& plan, const PlanStep& step) {
  DType out = plan.tensors[step.output].dtype;
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (operand(plan, step, i).dtype != out) fail_step(step, "operand and result dtypes differ");
  if (out == DType::string) fail_step(step, "string tensors are not moved");
}

// Copies count elements of type T from input elements offset, offset + stride and so on. offset
// and stride count elements, not bytes, and stride may be negative or zero, as views use.
template <class T>
void strided_copy(const uint8_t* in, uint8_t* dst, int64_t offset, int64_t count, int64_t stride) {
  const T* src = reinterpret_cast<const T*>(in) + offset;
  T* d = reinterpret_cast<T*>(dst);
  for (int64_t i = 0; i < count; ++i) d[i] = src[i * stride];
}

// Copies `count` elements of `size` bytes where output element i comes from
// input element source(i), over an index walk of `shape` with input strides.
void gather(const uint8_t* in, uint8_t* out, size_t size, const std::vector<int64_t>& shape,
            const std::vector<int64_t>& in_strides, int64_t in_base) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  // An empty result copies nothing and never reaches the division below, which would divide by
  // zero when the last dimension is 0.
  if (count == 0) return;
  size_t rank = shape.size();
  // A rank-0 result is the single element at in_base.
  if (rank == 0) {
    std::memcpy(out, in + in_base * int64_t(size), size);
    return;
  }
  int64_t inner = rank ? shape[rank - 1] : 1;
  int64_t inner_stride = rank ? in_strides[rank - 1] : 0;
  // The result is walked as rows along its last dimension, handed to parallel_for with 64 as the
  // grain.
  int64_t rows = count / inner;
  parallel_for(size_t(rows), 64, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      // Row r is decoded into the indices of dims 0 to rank-2, the last of these varying fastest,
      // and each index times its input stride is added to the offset.
      int64_t offset = in_base, rest = int64_t(r);
      for (size_t d = rank - 1; d-- > 0;) {
        offset += (rest % shape[d]) * in_strides[d];
        rest /= shape[d];
      }
      uint8_t* dst = out + int64_t(r) * inner * int64_t(size);
      // When the last dimension is contiguous in the input, the whole row is copied with one
      // memcpy.
      if (inner_stride == 1) {
        std::memcpy(dst, in + offset * int64_t(size), size_t(inner) * size);
        continue;
      }
      // Otherwise the row is copied element by element, with 2- and 4-byte types moved as one
      // integer each; the default copies single bytes, which fits one-byte dtypes.
      switch (size) {
        case 2: strided_copy<uint16_t>(in, dst, offset, inner, inner_stride); break;
        case 4: strided_copy<uint32_t>(in, dst, offset, inner, inner_stride); break;
        default: strided_copy<uint8_t>(in, dst, offset, inner, inner_stride); break;
      }
    }
  });
}

void check_transpose(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  require_same_dtype(plan, step);
  const PlanTensor& x = operand(plan, step, 0);
  // ints is the permutation: result dim i is x's dim ints[i], and each axis is used once.
  if (step.ints.size() != x.shape.size()) fail_step(step, "perm length differs from the rank");
  std::vector<bool> seen(x.shape.size(), false);
  std::vector<int64_t> expect;
  for (int64_t p : step.ints) {
    if (p < 0 || p >= int64_t(x.shape.size()) || seen[size_t(p)]) fail_step(step, "perm is not a permutation");
    seen[size_t(p)] = true;
    expect.push_back(x.shape[size_t(p)]);
  }
  if (plan.tensors[step.output].shape != expect) fail_step(step, "result shape does not match the perm");
}

void run_transpose(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  // Result dim i reads with the stride of x's axis ints[i]. For x [3, 4] and perm [1, 0], own is
  // [4, 1], strides is [1, 4] and y is [4, 3]; row r = 2 starts at x element 2 and copies elements
  // 2, 6 and 10.
  std::vector<int64_t> own = contiguous_strides(x.shape), strides;
  for (int64_t p : ctx.step.ints) strides.push_back(own[size_t(p)]);
  gather(ctx.data<const uint8_t>(ctx.step.inputs[0]), ctx.data<uint8_t>(ctx.step.output), dtype_size(x.dtype),
         y.shape, strides, 0);
}

void check_reshape(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  require_same_dtype(plan, step);
  // Only the element count and dtype are checked: a reshape keeps the row-major order, so any
  // result shape with the same count is accepted.
  if (operand(plan, step, 0).element_count() != plan.tensors[step.output].element_count())
    fail_step(step, "element counts differ");
}

void run_reshape(const KernelContext& ctx) {
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  // One byte copy of the whole tensor; memmove stays correct even if the two buffers overlap.
  std::memmove(ctx.data(ctx.step.output), ctx.data(ctx.step.inputs[0]), y.byte_size());
}

// concat: ints axis, interleave.
void check_concat(const Plan& plan, const PlanStep& step) {
  // Takes up to 65536 inputs, and ints holds the axis and the interleave flag. Dims off the axis
  // must match the result, the axis sizes must sum to the result's, and interleaving needs every
  // input in the first one's shape.
  require_operands(plan, step, 1, 1u << 16);
  require_same_dtype(plan, step);
  if (step.ints.size() != 2) fail_step(step, "missing axis");
  const PlanTensor& y = plan.tensors[step.output];
  int64_t axis = step.ints[0];
  if (axis < 0 || axis >= int64_t(y.shape.size())) fail_step(step, "bad axis");
  int64_t total = 0;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    const PlanTensor& v = operand(plan, step, i);
    if (v.shape.size() != y.shape.size()) fail_step(step, "ranks differ");
    for (size_t d = 0; d < v.shape.size(); ++d)
      if (int64_t(d) != axis && v.shape[d] != y.shape[d]) fail_step(step, "shapes differ off the axis");
    if (step.ints[1] && v.shape != operand(plan, step, 0).shape) fail_step(step, "interleave needs equal shapes");
    total += v.shape[size_t(axis)];
  }
  if (total != y.shape[size_t(axis)]) fail_step(step, "result size along the axis");
}

void run_concat(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& y = ctx.tensor(step.output);
  size_t axis = size_t(step.ints[0]);
  bool interleave = step.ints[1] != 0;
  size_t size = dtype_size(y.dtype);
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < y.shape.size(); ++d) {
    if (d < axis) outer *= y.shape[d];
    if (d > axis) inner *= y.shape[d];
  }
  auto* out = ctx.data<uint8_t>(step.output);
  int64_t n = int64_t(step.inputs.size());
  int64_t out_axis = y.shape[axis];
  int64_t position = 0;
  for (int64_t k = 0; k < n; ++k) {
    const PlanTensor& v = operand(ctx.plan, step, size_t(k));
    const auto* in = ctx.data<const uint8_t>(step.inputs[size_t(k)]);
    int64_t len = v.shape[axis];
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t a = 0; a < len; ++a) {
        // Plain concat places input k's slices after those of earlier inputs; interleave puts
        // slice a of input k at a * n + k. For two inputs of length 2, plain gives targets 0, 1
        // then 2, 3, and interleave gives 0, 2 then 1, 3.
        int64_t target = interleave ? a * n + k : position + a;
        std::memcpy(out + ((o * out_axis + target) * inner) * int64_t(size), in + ((o * len + a) * inner) * int64_t(size),
                    size_t(inner) * size);
      }
    }
    position += len;
  }
}

// slice_by_index: ints per input dim (start, step, kept); the result keeps
// the dims marked kept, with the result's sizes.
void slice_layout(const Plan& plan, const PlanStep& step, std::vector<int64_t>* counts) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  size_t rank = x.shape.size();
  if (step.ints.size() != rank * 3) fail_step(step, "slice parameters");
  counts->clear();
  size_t kept_index = 0;
  for (size_t d = 0; d < rank; ++d) {
    int64_t start = step.ints[d * 3], stride = step.ints[d * 3 + 1];
    bool kept = step.ints[d * 3 + 2] != 0;
    int64_t count = 1;
    if (kept) {
      if (kept_index >= y.shape.size()) fail_step(step, "result rank");
      count = y.shape[kept_index++];
    }
    if (stride == 0) fail_step(step, "zero stride");
    if (count > 0) {
      int64_t last = start + (count - 1) * stride;
      if (start < 0 || start >= x.shape[d] || last < 0 || last >= x.shape[d]) fail_step(step, "slice out of bounds");
    }
    counts->push_back(count);
  }
  // Every result dim must match a kept input dim, so the ranks agree.
  if (kept_index != y.shape.size()) fail_step(step, "result rank");
}

void check_slice(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  require_same_dtype(plan, step);
  std::vector<int64_t> counts;
  slice_layout(plan, step, &counts);
}

void run_slice(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  std::vector<int64_t> counts;
  // The counts are computed again here, since the check keeps nothing for the run.
  slice_layout(ctx.plan, ctx.step, &counts);
  std::vector<int64_t> own = contiguous_strides(x.shape), strides(x.shape.size());
  int64_t base = 0;
  // base is the element the starts pick, and the strides scale by each slice step. A dropped dim
  // has count 1, so it adds only its start to base.
  for (size_t d = 0; d < x.shape.size(); ++d) {
    base += ctx.step.ints[d * 3] * own[d];
    strides[d] = ctx.step.ints[d * 3 + 1] * own[d];
  }
  gather(ctx.data<const uint8_t>(ctx.step.inputs[0]), ctx.data<uint8_t>(ctx.step.output), dtype_size(x.dtype),
         counts, strides, base);
}

// A strided view: ints = rank, the view's shape, the input strides of its
// dims (negative for reversed dims, 0 for repeated ones) and the base
// element. The result holds the view's elements in row-major order. This is
// every operation that only reorders elements of one input: reverse, tile,
// slice_by_size, the pieces of split, depth_to_space and its relatives.
struct View {
  std::vector<int64_t> shape, strides;
  int64_t base = 0;
};

// Parses and bounds-checks a view. Both check and run call it, so each run parses the parameters
// again. The rank is at most 10, and ints must hold 2 * rank + 2 values.
View read_view(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  require_same_dtype(plan, step);
  const std::vector<int64_t>& p = step.ints;
  if (p.empty() || p[0] < 0 || p[0] > 10 || p.size() != size_t(2 * p[0] + 2)) fail_step(step, "view parameters");
  size_t rank = size_t(p[0]);
  View v;
  v.shape.assign(p.begin() + 1, p.begin() + 1 + long(rank));
  v.strides.assign(p.begin() + 1 + long(rank), p.begin() + 1 + long(2 * rank));
  v.base = p.back();
  // Every element the view reaches lies inside the input.
  int64_t count = 1, low = v.base, high = v.base;
  // Negative reaches lower low and positive ones raise high, which gives the smallest and largest
  // element the view touches. Reversing 5 elements uses shape [5], stride -1 and base 4, so the
  // reach is -4, low is 0 and high is 4, inside an input of 5.
  for (size_t d = 0; d < rank; ++d) {
    if (v.shape[d] < 1) fail_step(step, "view shape");
    count *= v.shape[d];
    int64_t reach = (v.shape[d] - 1) * v.strides[d];
    (reach < 0 ? low : high) += reach;
  }
  if (count != plan.tensors[step.output].element_count()) fail_step(step, "view and result sizes differ");
  if (low < 0 || high >= operand(plan, step, 0).element_count()) fail_step(step, "view reaches outside the input");
  return v;
}

void check_view(const Plan& plan, const PlanStep& step) { read_view(plan, step); }

void run_view(const KernelContext& ctx) {
  View v = read_view(ctx.plan, ctx.step);
  gather(ctx.data<const uint8_t>(ctx.step.inputs[0]), ctx.data<uint8_t>(ctx.step.output),
         dtype_size(operand(ctx.plan, ctx.step, 0).dtype), v.shape, v.strides, v.base);
}

// stack: ints axis. Every input has the same shape; the result has a new
// axis of length N there.
void check_stack(const Plan& plan, const PlanStep& step) {
  // Takes up to 65536 inputs, all in the first one's shape; the axis may equal the rank, which
  // appends the new axis last.
  require_operands(plan, step, 1, 1u << 16);
  require_same_dtype(plan, step);
  const PlanTensor& first = operand(plan, step, 0);
  for (size_t i = 1; i < step.inputs.size(); ++i)
    if (operand(plan, step, i).shape != first.shape) fail_step(step, "stacked shapes differ");
  if (step.ints.size() != 1 || step.ints[0] < 0 || step.ints[0] > int64_t(first.shape.size()))
    fail_step(step, "bad axis");
  std::vector<int64_t> want = first.shape;
  want.insert(want.begin() + step.ints[0], int64_t(step.inputs.size()));
  if (plan.tensors[step.output].shape != want) fail_step(step, "result shape");
}

void run_stack(const KernelContext& ctx) {
  const PlanTensor& first = operand(ctx.plan, ctx.step, 0);
  size_t axis = size_t(ctx.step.ints[0]);
  // outer is the product of the dims before the axis; inner is the byte size of one input's block
  // from the axis on, which is the dtype size times the remaining dims.
  int64_t outer = 1, inner = int64_t(dtype_size(first.dtype));
  for (size_t d = 0; d < first.shape.size(); ++d) (d < axis ? outer : inner) *= first.shape[d];
  int64_t n = int64_t(ctx.step.inputs.size());
  auto* out = ctx.data<uint8_t>(ctx.step.output);
  for (int64_t k = 0; k < n; ++k) {
    const auto* in = ctx.data<const uint8_t>(ctx.step.inputs[size_t(k)]);
    // Chunk o of input k lands at chunk o * n + k of the result. Stacking two fp16 [2, 3] inputs
    // on axis 1 gives outer 2 and inner 6 bytes, so chunk 0 of input 1 goes to byte 6.
    for (int64_t o = 0; o < outer; ++o) std::memcpy(out + (o * n + k) * inner, in + o * inner, size_t(inner));
  }
}

}  // namespace

// Each accessor returns a function-local static entry built on its first call; no kernel here
// prepares data or asks for scratch.
const KernelEntry& view_kernel() {
  static const KernelEntry entry{"view", check_view, nullptr, nullptr, run_view};
  return entry;
}
const KernelEntry& stack_kernel() {
  static const KernelEntry entry{"stack", check_stack, nullptr, nullptr, run_stack};
  return entry;
}

const KernelEntry& transpose_kernel() {
  static const KernelEntry entry{"transpose", check_transpose, nullptr, nullptr, run_transpose};
  return entry;
}
const KernelEntry& reshape_kernel() {
  static const KernelEntry entry{"reshape", check_reshape, nullptr, nullptr, run_reshape};
  return entry;
}
const KernelEntry& concat_kernel() {
  static const KernelEntry entry{"concat", check_concat, nullptr, nullptr, run_concat};
  return entry;
}
const KernelEntry& slice_kernel() {
  static const KernelEntry entry{"slice_by_index", check_slice, nullptr, nullptr, run_slice};
  return entry;
}

}  // namespace vorn::neural_engine
