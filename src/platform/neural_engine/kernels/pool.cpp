// avg_pool, max_pool and l2_pool over 1 to 3 spatial axes of [N, C, *D].
// ints: S, then kernel sizes, strides, padding before and padding after (S
// each), then exclude_padding_from_average. The window of output o along an
// axis covers input positions o*s - before + [0, K); positions outside the
// input never count, and the average's divisor is the kernel size clipped to
// the padded input (or, excluding padding, the in-range count). The
// reference accumulates each window in double; the fast path combines the
// window's rows first, in fp32.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

struct PoolParams {
  size_t spatial = 0;
  std::vector<int64_t> kernel, strides, before, after;
  bool exclude = false;
};

PoolParams read_params(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 1, 1);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = plan.tensors[step.output];
  PoolParams p;
  if (step.ints.empty() || step.ints[0] < 1 || step.ints[0] > 3) fail_step(step, "pool parameters");
  p.spatial = size_t(step.ints[0]);
  if (step.ints.size() != 2 + 4 * p.spatial || x.shape.size() != 2 + p.spatial) fail_step(step, "pool parameters");
  auto take = [&](size_t k) {
    return std::vector<int64_t>(step.ints.begin() + long(1 + k * p.spatial), step.ints.begin() + long(1 + (k + 1) * p.spatial));
  };
  p.kernel = take(0);
  p.strides = take(1);
  p.before = take(2);
  p.after = take(3);
  p.exclude = step.ints.back() != 0;
  if (y.dtype != x.dtype || (x.dtype != DType::fp16 && x.dtype != DType::fp32)) fail_step(step, "dtypes");
  if (y.shape.size() != x.shape.size() || y.shape[0] != x.shape[0] || y.shape[1] != x.shape[1])
    fail_step(step, "result shape");
  for (size_t d = 0; d < p.spatial; ++d) {
    if (p.kernel[d] < 1 || p.strides[d] < 1 || p.before[d] < 0 || p.after[d] < 0) fail_step(step, "pool parameters");
    // Every window starts inside the padded input.
    if ((y.shape[2 + d] - 1) * p.strides[d] - p.before[d] >= x.shape[2 + d] + p.after[d])
      fail_step(step, "a window starts beyond the input");
  }
  return p;
}

void check_pool(const Plan& plan, const PlanStep& step) { read_params(plan, step); }

// A pool over three spatial axes (leading ones of size 1).
struct PoolGeometry {
  int64_t D[3] = {1, 1, 1}, O[3] = {1, 1, 1}, K[3] = {1, 1, 1}, S[3] = {1, 1, 1}, B[3] = {0, 0, 0}, A[3] = {0, 0, 0};
};

// Combines row b (fp16 or fp32) into row a, value by value: max (NaN wins),
// sum, or sum of squares.
template <class T>
void combine_rows(MilOp op, float* a, const T* b, int64_t n) {
  using namespace simd_avx2;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V x = loadu(a + i);
    V y;
    if constexpr (std::is_same_v<T, uint16_t>) y = load_half(b + i);
    else y = loadu(b + i);
    V r = op == MilOp::max_pool ? select(unordered(x, y), x + y, max_second(x, y))
          : op == MilOp::l2_pool ? fmadd(y, y, x) : x + y;
    storeu(a + i, r);
  }
  for (; i < n; ++i) {
    float x = a[i], y;
    if constexpr (std::is_same_v<T, uint16_t>) y = half_to_float(b[i]);
    else y = b[i];
    a[i] = op == MilOp::max_pool ? (x != x || y != y ? x + y : std::max(x, y)) : op == MilOp::l2_pool ? x + y * y : x + y;
  }
}

// Every second float from p on: p[0], p[2], ... p[14].
inline simd_avx2::V every_second(const float* p) {
  __m256 pairs = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
  return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)))};
}

// max_pool along the last axis at stride 1 or 2, eight outputs a vector, from
// a row that holds -inf (which never wins) wherever the windows reach past
// the input: output o takes row[o * stride + k], k < taps. NaN wins, as in
// combine_rows. The row holds 16 floats past the last window.
void max_along_row(const float* row, float* out, int64_t outputs, int64_t taps, int64_t stride) {
  using namespace simd_avx2;
  int64_t o = 0;
  for (; o + 8 <= outputs; o += 8) {
    V acc = set1(-INFINITY);
    for (int64_t k = 0; k < taps; ++k) {
      const float* p = row + o * stride + k;
      V v = stride == 1 ? loadu(p) : every_second(p);
      acc = select(unordered(acc, v), acc + v, max_second(acc, v));
    }
    storeu(out + o, acc);
  }
  for (; o < outputs; ++o) {
    float acc = -INFINITY;
    for (int64_t k = 0; k < taps; ++k) {
      float v = row[o * stride + k];
      acc = acc != acc || v != v ? acc + v : std::max(acc, v);
    }
    out[o] = acc;
  }
}

// The fast path: per output row, the window's input rows are combined value
// by value into one fp32 row (converted as they are read), then every
// output takes its K[2] values of that row. fp32 throughout.
void pool_fast(const KernelContext& ctx, const PoolParams& p, const PoolGeometry& g) {
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  const MilOp op = ctx.step.op;
  const auto *D = g.D, *O = g.O, *K = g.K, *S = g.S, *B = g.B, *A = g.A;
  const int64_t planes = x.shape[0] * x.shape[1], in_plane = D[0] * D[1] * D[2], out_plane = O[0] * O[1] * O[2];
  const size_t x_size = dtype_size(x.dtype);
  const float identity = op == MilOp::max_pool ? -INFINITY : 0.0f;
  // max_pool at stride 1 or 2 reads its last axis in vectors, from a row
  // with the padding before it and room for the last windows after it.
  const bool vector_max = op == MilOp::max_pool && S[2] <= 2;
  const int64_t lead = vector_max ? B[2] : 0;
  const size_t row_size = size_t(lead + std::max(D[2], O[2] * S[2] + K[2]) + 16);
  parallel_for(size_t(planes * O[0] * O[1]), 4, [&](size_t begin, size_t end) {
    std::vector<float> padded(row_size), out(static_cast<size_t>(O[2]));
    float* rows = padded.data() + lead;
    for (size_t u = begin; u < end; ++u) {
      const int64_t plane = int64_t(u) / (O[0] * O[1]), o0 = int64_t(u) / O[1] % O[0], o1 = int64_t(u) % O[1];
      const int64_t s0 = o0 * S[0] - B[0], s1 = o1 * S[1] - B[1];
      const int64_t lo0 = std::max<int64_t>(s0, 0), hi0 = std::min(s0 + K[0], D[0]);
      const int64_t lo1 = std::max<int64_t>(s1, 0), hi1 = std::min(s1 + K[1], D[1]);
      const int64_t window_rows = std::max<int64_t>(hi0 - lo0, 0) * std::max<int64_t>(hi1 - lo1, 0);
      const int64_t padded_rows = (std::min(s0 + K[0], D[0] + A[0]) - std::max(s0, -B[0])) *
                                  (std::min(s1 + K[1], D[1] + A[1]) - std::max(s1, -B[1]));
      std::fill(padded.begin(), padded.end(), identity);
      for (int64_t i = lo0; i < hi0; ++i)
        for (int64_t j = lo1; j < hi1; ++j) {
          const uint8_t* src = static_cast<const uint8_t*>(ctx.pointers[ctx.step.inputs[0]]) +
                               (plane * in_plane + (i * D[1] + j) * D[2]) * int64_t(x_size);
          if (x.dtype == DType::fp16) combine_rows(op, rows, reinterpret_cast<const uint16_t*>(src), D[2]);
          else combine_rows(op, rows, reinterpret_cast<const float*>(src), D[2]);
        }
      if (vector_max) max_along_row(padded.data(), out.data(), O[2], K[2], S[2]);
      for (int64_t o2 = 0; !vector_max && o2 < O[2]; ++o2) {
        const int64_t s2 = o2 * S[2] - B[2], lo2 = std::max<int64_t>(s2, 0), hi2 = std::min(s2 + K[2], D[2]);
        float acc = identity;
        for (int64_t k = lo2; k < hi2; ++k) {
          float v = rows[k];
          acc = op == MilOp::max_pool ? (acc != acc || v != v ? acc + v : std::max(acc, v)) : acc + v;
        }
        const int64_t count = window_rows * std::max<int64_t>(hi2 - lo2, 0);
        const int64_t divisor = padded_rows * (std::min(s2 + K[2], D[2] + A[2]) - std::max(s2, -B[2]));
        out[size_t(o2)] = op == MilOp::avg_pool ? acc / float(p.exclude ? count : divisor)
                          : op == MilOp::l2_pool ? std::sqrt(acc) : acc;
      }
      const int64_t at = plane * out_plane + (o0 * O[1] + o1) * O[2];
      if (y.dtype == DType::fp16) store_half_tile(out.data(), static_cast<uint16_t*>(ctx.pointers[ctx.step.output]) + at, size_t(O[2]));
      else std::memcpy(static_cast<float*>(ctx.pointers[ctx.step.output]) + at, out.data(), size_t(O[2]) * 4);
    }
  });
}

void run_pool(const KernelContext& ctx) {
  const PoolParams p = read_params(ctx.plan, ctx.step);
  const PlanTensor& x = operand(ctx.plan, ctx.step, 0);
  const PlanTensor& y = ctx.tensor(ctx.step.output);
  const void* in = ctx.pointers[ctx.step.inputs[0]];
  void* out = ctx.pointers[ctx.step.output];
  const MilOp op = ctx.step.op;
  // Pad the spatial description to three axes of size 1.
  int64_t D[3] = {1, 1, 1}, O[3] = {1, 1, 1}, K[3] = {1, 1, 1}, S[3] = {1, 1, 1}, B[3] = {0, 0, 0}, A[3] = {0, 0, 0};
  for (size_t d = 0; d < p.spatial; ++d) {
    size_t k = 3 - p.spatial + d;
    D[k] = x.shape[2 + d];
    O[k] = y.shape[2 + d];
    K[k] = p.kernel[d];
    S[k] = p.strides[d];
    B[k] = p.before[d];
    A[k] = p.after[d];
  }
  if (!ctx.reference) {
    PoolGeometry g;
    for (int k = 0; k < 3; ++k)
      g.D[k] = D[k], g.O[k] = O[k], g.K[k] = K[k], g.S[k] = S[k], g.B[k] = B[k], g.A[k] = A[k];
    return pool_fast(ctx, p, g);
  }
  const int64_t planes = x.shape[0] * x.shape[1], in_plane = D[0] * D[1] * D[2], out_plane = O[0] * O[1] * O[2];
  parallel_for(size_t(planes * O[0] * O[1]), 16, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t plane = int64_t(u) / (O[0] * O[1]), rest = int64_t(u) % (O[0] * O[1]);
      int64_t o0 = rest / O[1], o1 = rest % O[1];
      for (int64_t o2 = 0; o2 < O[2]; ++o2) {
        int64_t o[3] = {o0, o1, o2}, lo[3], hi[3];
        int64_t divisor = 1;
        for (int k = 0; k < 3; ++k) {
          int64_t start = o[k] * S[k] - B[k], stop = start + K[k];
          divisor *= std::min(stop, D[k] + A[k]) - std::max(start, -B[k]);
          lo[k] = std::max<int64_t>(start, 0);
          hi[k] = std::min(stop, D[k]);
        }
        double acc = op == MilOp::max_pool ? -INFINITY : 0.0;
        int64_t count = 0;
        for (int64_t i = lo[0]; i < hi[0]; ++i)
          for (int64_t j = lo[1]; j < hi[1]; ++j)
            for (int64_t k = lo[2]; k < hi[2]; ++k) {
              double v = read_float(in, x.dtype, plane * in_plane + (i * D[1] + j) * D[2] + k);
              if (op == MilOp::max_pool) acc = std::isnan(v) || std::isnan(acc) ? NAN : std::max(acc, v);
              else acc += op == MilOp::l2_pool ? v * v : v;
              ++count;
            }
        double r = op == MilOp::avg_pool ? acc / double(p.exclude ? count : divisor)
                   : op == MilOp::l2_pool ? std::sqrt(acc) : acc;
        write_float(out, y.dtype, plane * out_plane + (o0 * O[1] + o1) * O[2] + o2, float(r));
      }
    }
  });
}

}  // namespace

const KernelEntry& pool_kernel() {
  static const KernelEntry entry{"pool", check_pool, nullptr, nullptr, run_pool};
  return entry;
}

}  // namespace vorn::neural_engine
