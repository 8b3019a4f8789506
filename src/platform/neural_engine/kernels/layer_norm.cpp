// layer_norm over a set of trailing-or-any axes: (x - mean) / sqrt(var + eps)
// * gamma + beta with the biased variance, in fp32, rounded once. fp16 data
// normalised over adjacent axes takes the vector kernels (across columns when
// the axes are strided, as the channels of [1, C, 1, S]; along rows when they
// are the trailing ones); the rest the general loop.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/neural_engine/kernels/channel_norms.h"

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// inputs: x, gamma (optional), beta (optional); ints: sorted axes; floats: epsilon.
void check_layer_norm(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 3);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  if (y.shape != x.shape || y.dtype != x.dtype || x.dtype == DType::int32 || x.dtype == DType::boolean)
    fail_step(step, "result must have the operand's shape and float dtype");
  if (step.floats.size() != 1) fail_step(step, "missing epsilon");
  std::vector<int64_t> norm_shape;
  int64_t previous = -1;
  for (int64_t a : step.ints) {
    if (a <= previous || a >= int64_t(x.shape.size())) fail_step(step, "bad axes");
    previous = a;
    norm_shape.push_back(x.shape[size_t(a)]);
  }
  for (size_t i = 1; i < 3; ++i) {
    if (!has_operand(step, i)) continue;
    const PlanTensor& p = operand(plan, step, i);
    if (p.element_count() != (norm_shape.empty() ? 1 : [&] {
          int64_t n = 1;
          for (int64_t d : norm_shape) n *= d;
          return n;
        }()) || p.dtype == DType::int32 || p.dtype == DType::boolean)
      fail_step(step, "gamma and beta must hold one float per normalised element");
  }
}

// Adjacent normalised axes split the tensor into [outer, len, inner]; false
// when the axes are not adjacent (or none).
bool column_layout(const PlanStep& step, const std::vector<int64_t>& shape, int64_t* outer, int64_t* len,
                   int64_t* inner) {
  if (step.ints.empty() || step.ints.back() - step.ints.front() + 1 != int64_t(step.ints.size())) return false;
  *outer = *len = *inner = 1;
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < step.ints.front()) *outer *= shape[size_t(d)];
    else if (d > step.ints.back()) *inner *= shape[size_t(d)];
    else *len *= shape[size_t(d)];
  }
  return true;
}

std::vector<float> to_floats(const void* p, DType d, int64_t len) {
  std::vector<float> values(static_cast<size_t>(len));
  for (int64_t i = 0; i < len; ++i) values[size_t(i)] = read_float(p, d, i);
  return values;
}

// gamma and beta as floats, converted once when the program is loaded where
// they are constants (as converters write them).
struct NormParams final : PreparedStep {
  std::vector<float> values[3];  // by operand index; empty for an absent or non-constant one
};

std::unique_ptr<PreparedStep> prepare_layer_norm(const Plan& plan, const PlanStep& step) {
  auto prepared = std::make_unique<NormParams>();
  for (size_t i = 1; i < 3; ++i) {
    if (!has_operand(step, i)) continue;
    const PlanTensor& t = operand(plan, step, i);
    if (t.storage == Storage::constant)
      prepared->values[i] = to_floats(plan.constants.data() + t.offset, t.dtype, t.element_count());
  }
  return prepared;
}

// gamma (index 1) or beta (2) as floats: the prepared ones, or converted now
// into `holder`; null when the step has none.
const float* norm_params(const KernelContext& ctx, size_t index, int64_t len, std::vector<float>* holder) {
  if (!has_operand(ctx.step, index)) return nullptr;
  if (ctx.prepared) {
    const std::vector<float>& kept = static_cast<const NormParams&>(*ctx.prepared).values[index];
    if (!kept.empty()) return kept.data();
  }
  *holder = to_floats(ctx.pointers[ctx.step.inputs[index]], operand(ctx.plan, ctx.step, index).dtype, len);
  return holder->data();
}

// Chunks of adjacent columns through the column kernel, in parallel (the
// kernel takes the last few columns, fewer than a vector, in scalars).
void layer_norm_columns(const KernelContext& ctx, int64_t outer, int64_t len, int64_t inner) {
  const auto* in = static_cast<const uint16_t*>(ctx.pointers[ctx.step.inputs[0]]);
  auto* out = static_cast<uint16_t*>(ctx.pointers[ctx.step.output]);
  std::vector<float> gamma, beta;
  const float* g = norm_params(ctx, 1, len, &gamma);
  const float* b = norm_params(ctx, 2, len, &beta);
  float eps = float(ctx.step.floats[0]);
  const ColumnNorms& norms = column_norms();
  int64_t chunks = (inner + norms.max_cols - 1) / norms.max_cols;
  parallel_for(size_t(outer * chunks), 1, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / chunks, c0 = (int64_t(u) % chunks) * norms.max_cols;
      int64_t base = o * len * inner + c0;
      norms.layer_norm(in + base, out + base, len, inner, std::min(norms.max_cols, inner - c0), eps, g, b);
    }
  });
}

// Over the contiguous trailing axes: rows in parallel, vectors along each row.
// A chunk is worth a worker's wake-up (tens of µs on a virtual machine) only
// past some 130k values: the row kernel does ~7 values/ns on one thread.
constexpr int64_t kRowsGrainValues = 131072;

void layer_norm_rows(const KernelContext& ctx, int64_t rows, int64_t len) {
  const auto* in = static_cast<const uint16_t*>(ctx.pointers[ctx.step.inputs[0]]);
  auto* out = static_cast<uint16_t*>(ctx.pointers[ctx.step.output]);
  std::vector<float> gamma, beta;
  const float* g = norm_params(ctx, 1, len, &gamma);
  const float* b = norm_params(ctx, 2, len, &beta);
  float eps = float(ctx.step.floats[0]);
  const ColumnNorms& norms = column_norms();
  parallel_for(size_t(rows), size_t(std::max<int64_t>(1, kRowsGrainValues / len)), [&](size_t begin, size_t end) {
    norms.layer_norm_rows(in + int64_t(begin) * len, out + int64_t(begin) * len, int64_t(end - begin), len, eps, g, b);
  });
}

void run_layer_norm(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const PlanTensor& x = operand(ctx.plan, step, 0);
  const PlanTensor& y = ctx.tensor(step.output);
  int64_t outer, len, inner;
  if (!ctx.reference && x.dtype == DType::fp16 && column_layout(step, x.shape, &outer, &len, &inner) && len > 0) {
    if (inner >= 8) {
      layer_norm_columns(ctx, outer, len, inner);
      return;
    }
    if (inner == 1) {
      layer_norm_rows(ctx, outer, len);
      return;
    }
  }
  size_t rank = x.shape.size();
  std::vector<bool> normed(rank, false);
  for (int64_t a : step.ints) normed[size_t(a)] = true;
  // Split every element index into (group index, normalised index).
  std::vector<int64_t> group_strides(rank, 0), norm_strides(rank, 0);
  int64_t groups = 1, count = 1;
  for (size_t d = rank; d-- > 0;) {
    if (normed[d]) {
      norm_strides[d] = count;
      count *= x.shape[d];
    } else {
      group_strides[d] = groups;
      groups *= x.shape[d];
    }
  }
  std::vector<int64_t> group_of(size_t(x.element_count())), norm_of(size_t(x.element_count()));
  std::vector<int64_t> index(rank, 0);
  for (int64_t i = 0; i < x.element_count(); ++i) {
    int64_t g = 0, k = 0;
    for (size_t d = 0; d < rank; ++d) g += index[d] * group_strides[d], k += index[d] * norm_strides[d];
    group_of[size_t(i)] = g;
    norm_of[size_t(i)] = k;
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < x.shape[d]) break;
      index[d] = 0;
    }
  }
  const void* in = ctx.pointers[step.inputs[0]];
  const void* gamma = has_operand(step, 1) ? ctx.pointers[step.inputs[1]] : nullptr;
  const void* beta = has_operand(step, 2) ? ctx.pointers[step.inputs[2]] : nullptr;
  DType gd = gamma ? operand(ctx.plan, step, 1).dtype : DType::fp32;
  DType bd = beta ? operand(ctx.plan, step, 2).dtype : DType::fp32;
  std::vector<float> sum(size_t(groups), 0.f), sq(size_t(groups), 0.f);
  for (int64_t i = 0; i < x.element_count(); ++i) sum[size_t(group_of[size_t(i)])] += read_float(in, x.dtype, i);
  for (auto& s : sum) s /= float(count);
  for (int64_t i = 0; i < x.element_count(); ++i) {
    float c = read_float(in, x.dtype, i) - sum[size_t(group_of[size_t(i)])];
    sq[size_t(group_of[size_t(i)])] += c * c;
  }
  for (auto& v : sq) v = float(1.0 / std::sqrt(double(v / float(count) + step.floats[0])));
  void* out = ctx.pointers[step.output];
  for (int64_t i = 0; i < x.element_count(); ++i) {
    size_t g = size_t(group_of[size_t(i)]);
    float v = (read_float(in, x.dtype, i) - sum[g]) * sq[g];
    if (gamma) v *= read_float(gamma, gd, norm_of[size_t(i)]);
    if (beta) v += read_float(beta, bd, norm_of[size_t(i)]);
    write_float(out, y.dtype, i, v);
  }
}

}  // namespace

const KernelEntry& layer_norm_kernel() {
  static const KernelEntry entry{"layer_norm", check_layer_norm, prepare_layer_norm, nullptr, run_layer_norm};
  return entry;
}

}  // namespace vorn::neural_engine
