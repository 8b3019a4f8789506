// reduce_sum, reduce_mean, reduce_max, reduce_min, reduce_prod and the norms
// and logarithmic sums (reference path only) over any set of axes, accumulating in fp32 (int64 for int32 tensors) in the order of
// the reduced elements. Reduced axes that form one block run vectorised across
// the contiguous inner elements, in the same order as the reference.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// Folds one output group at a time. init gives the starting value, add folds in one element, and
// finish turns the total into the result. The int64 variants serve int32 tensors. Only the float
// side has a shift.
struct Accumulator {
  MilOp op;
  float init() const {
    switch (op) {
      // An empty group keeps this start value, so reduce_max over zero elements gives -inf and
      // reduce_min gives +inf.
      case MilOp::reduce_max: return -INFINITY;
      case MilOp::reduce_min: return INFINITY;
      case MilOp::reduce_prod: return 1.0f;
      default: return 0.0f;
    }
  }
  // reduce_log_sum_exp adds e^(v - shift), shift being the maximum of its group.
  float add(float acc, float v, float shift = 0) const {
    switch (op) {
      // A NaN on either side makes the result NaN; otherwise a tie keeps acc.
      case MilOp::reduce_max: return std::isnan(acc) || std::isnan(v) ? NAN : (v > acc ? v : acc);
      case MilOp::reduce_min: return std::isnan(acc) || std::isnan(v) ? NAN : (v < acc ? v : acc);
      case MilOp::reduce_prod: return acc * v;
      case MilOp::reduce_l1_norm: return acc + std::fabs(v);
      case MilOp::reduce_l2_norm:
      case MilOp::reduce_sum_square: return acc + v * v;
      // shift is the group maximum from a first pass, so every exponent is at most zero and exp
      // cannot overflow. For example, 1000 and 1001 with shift 1001 add e^-1 + e^0.
      case MilOp::reduce_log_sum_exp: return acc + float(std::exp(double(v) - double(shift)));
      default: return acc + v;
    }
  }
  float finish(float acc, int64_t count, float shift = 0) const {
    switch (op) {
      // A count of zero divides by zero here.
      case MilOp::reduce_mean: return acc / float(count);
      case MilOp::reduce_l2_norm: return std::sqrt(acc);
      case MilOp::reduce_log_sum: return float(std::log(double(acc)));
      // Adding the shift back undoes the subtraction in add: log(sum e^(v - m)) + m.
      case MilOp::reduce_log_sum_exp: return float(std::log(double(acc)) + double(shift));
      default: return acc;
    }
  }
  int64_t init_int() const {
    switch (op) {
      case MilOp::reduce_max: return std::numeric_limits<int64_t>::min();
      case MilOp::reduce_min: return std::numeric_limits<int64_t>::max();
      case MilOp::reduce_prod: return 1;
      default: return 0;
    }
  }
  int64_t add_int(int64_t acc, int64_t v) const {
    switch (op) {
      case MilOp::reduce_max: return std::max(acc, v);
      case MilOp::reduce_min: return std::min(acc, v);
      // Multiplying as uint64 wraps modulo 2^64 instead of overflowing a signed value.
      case MilOp::reduce_prod: return int64_t(uint64_t(acc) * uint64_t(v));
      default: return acc + v;
    }
  }
  int64_t finish_int(int64_t acc, int64_t count) const {
    // Integer division truncates toward zero, so -7 over 2 gives -3. An empty group gives 0 rather
    // than dividing by zero.
    return op == MilOp::reduce_mean ? (count ? acc / count : 0) : acc;
  }
};

// A negative, out-of-range or repeated axis fails the step.
std::vector<bool> reduced_mask(const PlanStep& step, size_t rank) {
  std::vector<bool> reduced(rank, false);
  for (int64_t a : step.ints) {
    if (a < 0 || size_t(a) >= rank || reduced[size_t(a)]) fail_step(step, "bad reduction axis");
    reduced[size_t(a)] = true;
  }
  return reduced;
}

void check_reduce(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  auto reduced = reduced_mask(step, x.shape.size());
  std::vector<int64_t> kept, kept_dims;
  for (size_t d = 0; d < x.shape.size(); ++d) {
    // kept keeps the rank with each reduced axis set to 1, and kept_dims drops those axes. The
    // result may have either shape.
    kept.push_back(reduced[d] ? 1 : x.shape[d]);
    if (!reduced[d]) kept_dims.push_back(x.shape[d]);
  }
  if (y.shape != kept && y.shape != kept_dims) fail_step(step, "result shape does not match the reduction");
  // Either both tensors are int32 or neither is. Boolean results and string inputs are refused.
  if ((x.dtype == DType::int32) != (y.dtype == DType::int32) || y.dtype == DType::boolean ||
      x.dtype == DType::string)
    fail_step(step, "unsupported dtypes");
}

void reduce_reference(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  Accumulator acc{ctx.step.op};
  auto reduced = reduced_mask(ctx.step, x.shape.size());
  std::vector<int64_t> out_strides(x.shape.size(), 0);
  int64_t stride = 1;
  // Strides run from the innermost axis outward over kept axes only. Reduced axes keep stride 0,
  // so every element along them lands on the same output. For shape [2,3,4] reduced on axis 1 the
  // strides are [4,0,1], and element (1,2,3) goes to output 7.
  for (size_t d = x.shape.size(); d-- > 0;) {
    if (!reduced[d]) {
      out_strides[d] = stride;
      stride *= x.shape[d];
    }
  }
  int64_t out_count = y.element_count(), in_count = x.element_count();
  // count is the group size used by mean. It is zero when there are no outputs.
  int64_t count = out_count ? in_count / out_count : 0;
  bool integer = x.dtype == DType::int32;
  std::vector<float> accf(size_t(out_count), acc.init());
  std::vector<int64_t> acci(size_t(out_count), acc.init_int());
  const void* in = ctx.pointers[ctx.step.inputs[0]];
  // Walks x once, calling visit(output index, input index).
  auto walk = [&](auto visit) {
    // index works like an odometer with the last axis fastest, so it stays in step with the
    // row-major input index i.
    std::vector<int64_t> index(x.shape.size(), 0);
    for (int64_t i = 0; i < in_count; ++i) {
      int64_t o = 0;
      for (size_t d = 0; d < index.size(); ++d) o += index[d] * out_strides[d];
      visit(o, i);
      for (size_t d = index.size(); d-- > 0;) {
        if (++index[d] < x.shape[d]) break;
        index[d] = 0;
      }
    }
  };
  // log_sum_exp subtracts each group's maximum first (an infinite one gives NaN).
  std::vector<float> shift(size_t(out_count), 0.0f);
  if (ctx.step.op == MilOp::reduce_log_sum_exp) {
    Accumulator top{MilOp::reduce_max};
    std::fill(shift.begin(), shift.end(), top.init());
    walk([&](int64_t o, int64_t i) { shift[size_t(o)] = top.add(shift[size_t(o)], read_float(in, x.dtype, i)); });
  }
  walk([&](int64_t o, int64_t i) {
    // Only one of the two buffers is used, chosen by the input dtype.
    if (integer) acci[size_t(o)] = acc.add_int(acci[size_t(o)], read_int(in, x.dtype, i));
    else accf[size_t(o)] = acc.add(accf[size_t(o)], read_float(in, x.dtype, i), shift[size_t(o)]);
  });
  void* out = ctx.pointers[ctx.step.output];
  for (int64_t o = 0; o < out_count; ++o) {
    if (integer) write_int(out, y.dtype, o, acc.finish_int(acci[size_t(o)], count));
    else write_float(out, y.dtype, o, acc.finish(accf[size_t(o)], count, shift[size_t(o)]));
  }
}

// The reduced axes as one block [first, last]: outer x reduced x inner.
bool block_shape(const PlanStep& step, const std::vector<int64_t>& shape, int64_t* outer, int64_t* red,
                 int64_t* inner) {
  // The axes count as one block only when there are as many of them as the span from the first
  // listed axis to the last.
  if (step.ints.empty()) return false;
  int64_t first = step.ints.front(), last = step.ints.back();
  if (last - first + 1 != int64_t(step.ints.size())) return false;
  *outer = *red = *inner = 1;
  // outer is the product of the axes before first, red the product of first..last, and inner the
  // product of the rest. For shape [2,3,4,5] with axes 1,2 this gives outer 2, red 12 and inner 5.
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < first) *outer *= shape[size_t(d)];
    else if (d <= last) *red *= shape[size_t(d)];
    else *inner *= shape[size_t(d)];
  }
  return true;
}

void run_reduce(const KernelContext& ctx) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  int64_t outer, red, inner;
  const MilOp op = ctx.step.op;
  bool vectorised = op == MilOp::reduce_sum || op == MilOp::reduce_mean || op == MilOp::reduce_max ||
                    op == MilOp::reduce_min || op == MilOp::reduce_prod;
  if (ctx.reference || !vectorised || x.dtype == DType::int32 ||
      !block_shape(ctx.step, x.shape, &outer, &red, &inner) || inner < 8 || red == 0) {
    reduce_reference(ctx);
    return;
  }
  Accumulator acc{ctx.step.op};
  const void* in = ctx.pointers[ctx.step.inputs[0]];
  void* out = ctx.pointers[ctx.step.output];
  // Each work item is one outer index and one block of up to 512 columns, so its sums fit the
  // stack array. For inner 1200 there are 3 blocks, of 512, 512 and 176 columns.
  constexpr int64_t kBlock = 512;
  int64_t blocks = (inner + kBlock - 1) / kBlock;
  parallel_for(size_t(outer * blocks), 1, [&](size_t begin, size_t end) {
    alignas(64) float sums[kBlock];
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u) / blocks, i0 = (int64_t(u) % blocks) * kBlock;
      // vn rounds n down to a multiple of 8; the remaining columns go through the scalar loop.
      int64_t n = std::min(kBlock, inner - i0), vn = n / 8 * 8;
      std::fill(sums, sums + n, acc.init());
      for (int64_t r = 0; r < red; ++r) {
        // The reduced axes are contiguous, so row r of group o starts r * inner elements into that
        // group.
        int64_t base = (o * red + r) * inner + i0;
        int64_t i = 0;
        // Only fp16 input takes the vector loop. For fp32, i stays 0 and every column goes through
        // the scalar loop below.
        if (x.dtype == DType::fp16) {
          // Eight columns at a time; each column still accumulates in row order.
          const auto* src = static_cast<const uint16_t*>(in) + base;
          for (; i < vn; i += 8) {
            // i is a multiple of 8 and sums is 64-byte aligned, so the aligned load and store are
            // valid.
            __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
            __m256 a = _mm256_load_ps(sums + i);
            switch (ctx.step.op) {
              case MilOp::reduce_sum:
              case MilOp::reduce_mean: a = _mm256_add_ps(a, v); break;
              case MilOp::reduce_prod: a = _mm256_mul_ps(a, v); break;
              case MilOp::reduce_max:
                // Where a lane holds a NaN on either side, the unordered mask picks a + v, which
                // is NaN; the other lanes take the max.
                a = _mm256_blendv_ps(_mm256_max_ps(v, a), _mm256_add_ps(a, v), _mm256_cmp_ps(a, v, _CMP_UNORD_Q));
                break;
              default:
                a = _mm256_blendv_ps(_mm256_min_ps(v, a), _mm256_add_ps(a, v), _mm256_cmp_ps(a, v, _CMP_UNORD_Q));
                break;
            }
            _mm256_store_ps(sums + i, a);
          }
        }
        for (; i < n; ++i) sums[i] = acc.add(sums[i], read_float(in, x.dtype, base + i));
      }
      // The group size here is red, so mean divides by the number of reduced elements.
      for (int64_t i = 0; i < n; ++i) sums[i] = acc.finish(sums[i], red);
      if (y.dtype == DType::fp16) store_half_tile(sums, static_cast<uint16_t*>(out) + o * inner + i0, size_t(n));
      else for (int64_t i = 0; i < n; ++i) write_float(out, y.dtype, o * inner + i0 + i, sums[i]);
    }
  });
}

}  // namespace

const KernelEntry& reduce_kernel() {
  static const KernelEntry entry{"reduction", check_reduce, nullptr, nullptr, run_reduce};
  return entry;
}

}  // namespace vorn::neural_engine
