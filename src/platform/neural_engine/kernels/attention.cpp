// scaled_dot_product_attention: per batch entry and query row, scores
// q.k / sqrt(E) plus the mask (a bool mask as 0 or -inf), a softmax with the
// maximum subtracted, and the weighted sum of value rows; fp32 throughout,
// rounded once. Operands: query [B, L, E], key [B, S, E], value [B, S, EV]
// (batch axes flattened) and an optional mask whose strides over [B, L, S]
// are in ints (0 where it broadcasts), and a fourth int of 1 for a causal
// mask, which the compiler takes out of the operands. This file holds the check and the
// reference loop; attention_tile.inl the vectorised kernel.
#include <cmath>
#include <vector>

#include "platform/neural_engine/kernels/attention.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine {
namespace {

using Dims = AttentionDims;

Dims dims(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 3, 4);
  const PlanTensor& q = operand(plan, step, 0);
  const PlanTensor& k = operand(plan, step, 1);
  const PlanTensor& v = operand(plan, step, 2);
  const PlanTensor& y = plan.tensors[step.output];
  size_t r = q.shape.size();
  if (r < 3 || k.shape.size() != r || v.shape.size() != r) fail_step(step, "query, key and value ranks");
  for (size_t d = 0; d + 2 < r; ++d)
    if (k.shape[d] != q.shape[d] || v.shape[d] != q.shape[d]) fail_step(step, "batch axes differ");
  Dims m{q.element_count() / (q.shape[r - 2] * q.shape[r - 1]), q.shape[r - 2], k.shape[r - 2], q.shape[r - 1],
         v.shape[r - 1]};
  if (k.shape[r - 1] != m.E || v.shape[r - 2] != m.S) fail_step(step, "key and value sizes");
  std::vector<int64_t> want = q.shape;
  want.back() = m.EV;
  if (y.shape != want || y.dtype != q.dtype || k.dtype != q.dtype || v.dtype != q.dtype) fail_step(step, "result");
  if (!step.ints.empty() && step.ints.size() != 3 && step.ints.size() != 4) fail_step(step, "mask strides");
  if (has_operand(step, 3)) {
    if (step.ints.empty()) fail_step(step, "mask strides");
    const PlanTensor& mask = operand(plan, step, 3);
    int64_t last = (m.batch - 1) * step.ints[0] + (m.L - 1) * step.ints[1] + (m.S - 1) * step.ints[2];
    if (step.ints[0] < 0 || step.ints[1] < 0 || step.ints[2] < 0 || last >= mask.element_count())
      fail_step(step, "mask strides reach outside the mask");
  }
  return m;
}

void check_attention(const Plan& plan, const PlanStep& step) { dims(plan, step); }

// A fourth int of 1: key s is masked for query row l when s > l.
bool is_causal(const PlanStep& step) { return step.ints.size() == 4 && step.ints[3] != 0; }

void attention_reference(const KernelContext& ctx, const Dims& m) {
  const PlanStep& step = ctx.step;
  const DType dt = operand(ctx.plan, step, 0).dtype;
  const void* q = ctx.pointers[step.inputs[0]];
  const void* k = ctx.pointers[step.inputs[1]];
  const void* v = ctx.pointers[step.inputs[2]];
  const bool masked = has_operand(step, 3);
  const void* mask = masked ? ctx.pointers[step.inputs[3]] : nullptr;
  const DType mask_dtype = masked ? operand(ctx.plan, step, 3).dtype : DType::fp16;
  void* out = ctx.pointers[step.output];
  const bool causal = is_causal(step);
  const float scale = float(1.0 / std::sqrt(double(m.E)));
  parallel_for(size_t(m.batch * m.L), 4, [&](size_t begin, size_t end) {
    std::vector<float> scores(size_t(m.S)), row(size_t(m.EV)), query(size_t(m.E));
    for (size_t u = begin; u < end; ++u) {
      int64_t b = int64_t(u) / m.L, l = int64_t(u) % m.L;
      for (int64_t e = 0; e < m.E; ++e) query[size_t(e)] = read_float(q, dt, (b * m.L + l) * m.E + e);
      float top = -INFINITY;
      for (int64_t s = 0; s < m.S; ++s) {
        float dot = 0;
        for (int64_t e = 0; e < m.E; ++e) dot += query[size_t(e)] * read_float(k, dt, (b * m.S + s) * m.E + e);
        float score = dot * scale;
        if (masked) {
          int64_t at = b * step.ints[0] + l * step.ints[1] + s * step.ints[2];
          float mv = read_float(mask, mask_dtype, at);
          score = mask_dtype == DType::boolean ? (mv != 0 ? score : -INFINITY) : score + mv;
        }
        if (causal && s > l) score = -INFINITY;
        scores[size_t(s)] = score;
        top = std::max(top, score);
      }
      float sum = 0;
      for (float& s : scores) {
        s = std::exp(s - top);  // all -inf: NaN, as the definition gives
        sum += s;
      }
      std::fill(row.begin(), row.end(), 0.0f);
      for (int64_t s = 0; s < m.S; ++s) {
        float w = scores[size_t(s)] / sum;
        for (int64_t e = 0; e < m.EV; ++e) row[size_t(e)] += w * read_float(v, dt, (b * m.S + s) * m.EV + e);
      }
      for (int64_t e = 0; e < m.EV; ++e) write_float(out, dt, (b * m.L + l) * m.EV + e, row[size_t(e)]);
    }
  });
}

void run_attention(const KernelContext& ctx) {
  const Dims m = dims(ctx.plan, ctx.step);
  if (ctx.reference) return attention_reference(ctx, m);
  const PlanStep& step = ctx.step;
  AttentionOperands o{operand(ctx.plan, step, 0).dtype, ctx.pointers[step.inputs[0]], ctx.pointers[step.inputs[1]],
                      ctx.pointers[step.inputs[2]], ctx.pointers[step.output]};
  if (has_operand(step, 3)) {
    o.mask = ctx.pointers[step.inputs[3]];
    o.mask_dtype = operand(ctx.plan, step, 3).dtype;
    for (int i = 0; i < 3; ++i) o.mask_strides[i] = step.ints[size_t(i)];
  }
  o.causal = is_causal(step);
  attention_fast(m, o);
}

}  // namespace

void attention_fast(const AttentionDims& m, const AttentionOperands& o) {
  if (wide_vectors()) simd_avx512::attention_rows(m, o);
  else simd_avx2::attention_rows(m, o);
}

const KernelEntry& attention_kernel() {
  static const KernelEntry entry{"scaled_dot_product_attention", check_attention, nullptr, nullptr, run_attention};
  return entry;
}

}  // namespace vorn::neural_engine
