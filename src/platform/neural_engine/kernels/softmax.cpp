// softmax along one axis: exp(x - max) / sum, in fp32, rounded once. The fast
// paths run vector exp along the contiguous last axis, or across columns of
// adjacent inner elements when the axis is strided (channels of [1, C, 1, S]).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/neural_engine/kernels/aligned_memory.h"
#include "platform/neural_engine/kernels/channel_norms.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

void dims(const PlanStep& step, const std::vector<int64_t>& shape, int64_t* outer, int64_t* len, int64_t* inner) {
  int64_t axis = step.ints[0];
  *outer = *inner = 1;
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < axis) *outer *= shape[size_t(d)];
    else if (d > axis) *inner *= shape[size_t(d)];
  }
  *len = shape[size_t(axis)];
}

void check_softmax(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  if (step.ints.size() != 1 || step.ints[0] < 0 || step.ints[0] >= int64_t(x.shape.size()))
    fail_step(step, "bad axis");
  if (y.shape != x.shape || x.dtype == DType::int32 || x.dtype == DType::boolean || y.dtype != x.dtype)
    fail_step(step, "result must have the operand's shape and float dtype");
}

void softmax_reference(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  int64_t outer, len, inner;
  dims(ctx.step, x.shape, &outer, &len, &inner);
  const void* in = ctx.pointers[ctx.step.inputs[0]];
  void* out = ctx.pointers[ctx.step.output];
  std::vector<float> e(static_cast<size_t>(len));
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      auto at = [&](int64_t a) { return (o * len + a) * inner + i; };
      float m = -INFINITY;
      for (int64_t a = 0; a < len; ++a) m = std::max(m, read_float(in, x.dtype, at(a)));
      float sum = 0;
      for (int64_t a = 0; a < len; ++a) {
        e[size_t(a)] = float(std::exp(double(read_float(in, x.dtype, at(a)) - m)));
        sum += e[size_t(a)];
      }
      for (int64_t a = 0; a < len; ++a) write_float(out, y.dtype, at(a), e[size_t(a)] / sum);
    }
  }
}

// Over a strided axis: chunks of adjacent columns through the column
// kernel (two passes over memory), in parallel; the last few columns (fewer
// than a vector) through the reference arithmetic.
void softmax_fast(const KernelContext& ctx, int64_t outer, int64_t len, int64_t inner) {
  const auto* in = static_cast<const uint16_t*>(ctx.pointers[ctx.step.inputs[0]]);
  auto* out = static_cast<uint16_t*>(ctx.pointers[ctx.step.output]);
  const ColumnNorms& norms = column_norms();
  int64_t chunks = (inner + norms.max_cols - 1) / norms.max_cols;
  parallel_for(size_t(outer * chunks), 1, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / chunks, c0 = (int64_t(u) % chunks) * norms.max_cols;
      int64_t cols = std::min(norms.max_cols, inner - c0), vector_cols = cols / norms.lanes * norms.lanes;
      int64_t base = o * len * inner + c0;
      if (vector_cols > 0) norms.softmax(in + base, out + base, len, inner, vector_cols);
      for (int64_t i = base + vector_cols; i < base + cols; ++i) {
        float mx = -INFINITY, sum = 0;
        for (int64_t a = 0; a < len; ++a) mx = std::max(mx, half_to_float(in[i + a * inner]));
        for (int64_t a = 0; a < len; ++a) sum += float(std::exp(double(half_to_float(in[i + a * inner]) - mx)));
        for (int64_t a = 0; a < len; ++a)
          out[i + a * inner] = float_to_half(float(std::exp(double(half_to_float(in[i + a * inner]) - mx))) / sum);
      }
    }
  });
}

// Softmax along the contiguous last axis: blocks of rows in parallel.
// A block is worth a worker's wake-up (tens of µs on a virtual machine, and
// the caller's core shared until the worker moves) only past some 260k
// values: the row kernel does ~2.5 values/ns on one thread.
constexpr int64_t kRowsGrainValues = 262144;

void softmax_rows(const KernelContext& ctx, int64_t rows, int64_t len) {
  const auto* in = static_cast<const uint16_t*>(ctx.pointers[ctx.step.inputs[0]]);
  auto* out = static_cast<uint16_t*>(ctx.pointers[ctx.step.output]);
  const ColumnNorms& norms = column_norms();
  parallel_for(size_t(rows), size_t(std::max<int64_t>(1, kRowsGrainValues / len)), [&](size_t begin, size_t end) {
    AlignedBlock<float> buffer = allocate_aligned<float>(size_t(len) * sizeof(float));
    if (!buffer) throw KernelError("out of memory for softmax");
    norms.softmax_rows(in + int64_t(begin) * len, out + int64_t(begin) * len, int64_t(end - begin), len,
                       buffer.get());
  });
}

void run_softmax(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  int64_t outer, len, inner;
  dims(ctx.step, x.shape, &outer, &len, &inner);
  if (!ctx.reference && x.dtype == DType::fp16 && inner == 1 && len >= 8) {
    softmax_rows(ctx, outer, len);
    return;
  }
  if (ctx.reference || x.dtype != DType::fp16 || inner < 8 || len == 0) {
    softmax_reference(ctx);
    return;
  }
  softmax_fast(ctx, outer, len, inner);
}

}  // namespace

const KernelEntry& softmax_kernel() {
  static const KernelEntry entry{"softmax", check_softmax, nullptr, nullptr, run_softmax};
  return entry;
}

}  // namespace vorn::neural_engine
