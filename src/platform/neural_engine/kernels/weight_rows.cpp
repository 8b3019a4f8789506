#include "platform/neural_engine/kernels/weight_rows.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// Units of the write-back (result rows by outputs) and of x's transpose
// (depth steps).
constexpr int64_t kGroup = 8;
constexpr int64_t kRun = 256;
constexpr int64_t kSteps = 64;
constexpr int64_t kSliceOutputs = 384;

// v[j] becomes column j of the 8 x 8 block whose row i is v[i]. Inlined and
// unrolled, so that the block stays in registers.
__attribute__((always_inline)) inline void transpose8(__m256 v[8]) {
  __m256 t[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
#pragma GCC unroll 8
  for (int h = 0; h < 8; h += 4) {
    v[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
    v[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
    v[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    v[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm256_permute2f128_ps(v[j], v[j + 4], 0x20);
    t[j + 4] = _mm256_permute2f128_ps(v[j], v[j + 4], 0x31);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) v[j] = t[j];
}

__m256 load8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
__m256 load8(const float* p) { return _mm256_loadu_ps(p); }
void store8(uint16_t* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }

// xt[k * n + r] = x[r, k] for rows [0, n) and steps [k0, k0 + count), in x's
// own type (fp16 values pass through fp32 exactly): x^T with each step's rows
// adjacent, which the core packs as runs.
template <class T>
void transpose_unit(const WeightRowsInput& x, int64_t n, int64_t k0, int64_t count, T* xt) {
  const T* data = static_cast<const T*>(x.data);
  int64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    int64_t k = k0;
    for (; k + 8 <= k0 + count; k += 8) {
      __m256 v[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) v[i] = load8(data + (r + i) * x.row_stride + k);
      transpose8(v);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) store8(xt + (k + j) * n + r, v[j]);
    }
    for (; k < k0 + count; ++k)
      for (int64_t i = r; i < r + 8; ++i) xt[k * n + i] = data[i * x.row_stride + k];
  }
  for (int64_t k = k0; k < k0 + count; ++k)
    for (int64_t i = r; i < n; ++i) xt[k * n + i] = data[i * x.row_stride + k];
}

// Result rows r0 to r0 + 7 of outputs o to o + 7 from the transposed product
// ct (output o's values at ct + o * ldc), bias added: v[j] holds row r0 + j.
__attribute__((always_inline)) inline void result_block(const float* ct, int64_t ldc, int64_t r0, int64_t o,
                                                        const float* bias, __m256 v[8]) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(ct + (o + i) * ldc + r0);
  transpose8(v);
  const __m256 b = bias ? _mm256_loadu_ps(bias + o) : _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) v[j] = _mm256_add_ps(v[j], b);
}

// One result value from ct, bias added.
float result_value(const float* ct, int64_t ldc, int64_t r, int64_t o, const float* bias) {
  return ct[o * ldc + r] + (bias ? bias[o] : 0.0f);
}

// Result rows [r0, r0 + rows) x outputs [o0, o0 + count) from the transposed
// product ct (output o's values at ct + o * ldc, one per row), the bias
// added and rounded once.
void write_unit(const float* ct, int64_t ldc, int64_t r0, int64_t rows, int64_t o0, int64_t count,
                const WeightRowsOutput& out) {
  int64_t o = o0;
  if (rows == kGroup)
    for (; o + 8 <= o0 + count; o += 8) {
      __m256 v[8];
      result_block(ct, ldc, r0, o, out.bias, v);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        const int64_t at = (r0 + j) * out.row_stride + o;
        if (out.dtype == DType::fp16) store8(static_cast<uint16_t*>(out.data) + at, v[j]);
        else store8(static_cast<float*>(out.data) + at, v[j]);
      }
    }
  for (int64_t i = r0; i < r0 + rows; ++i)
    for (int64_t q = o; q < o0 + count; ++q)
      write_float(out.data, out.dtype, i * out.row_stride + q, result_value(ct, ldc, i, q, out.bias));
}

// Values [0, count) of result row r from outputs o0 on, bias added: through
// the stages, then rounded once into the result. v holds room for count
// rounded up to 16.
void finish_row(float* v, int64_t count, int64_t r, int64_t o0, const WeightRowsOutput& out) {
  const int64_t padded = (count + 15) / 16 * 16, at = r * out.row_stride + o0;
  std::fill(v + count, v + padded, 0.0f);
  const FloatTileFn tile = select_float_tile(false);
  for (size_t s = 0; s < out.stage_count; ++s) {
    const RowStage& stage = out.stages[s];
    if (stage.op == MilOp::add) {
      int64_t q = 0;
      if (out.residual_dtype == DType::fp16)
        for (const auto* res = static_cast<const uint16_t*>(out.residual) + at; q + 8 <= count; q += 8)
          _mm256_storeu_ps(v + q, _mm256_add_ps(_mm256_loadu_ps(v + q), load8(res + q)));
      for (; q < count; ++q) v[q] += read_float(out.residual, out.residual_dtype, at + q);
      continue;
    }
    const float* in[1] = {v};
    if (tile && tile(stage.op, in, v, size_t(padded), stage.params, false)) continue;
    const ElementwiseDef* def = elementwise_def(stage.op);
    for (int64_t q = 0; q < count; ++q) v[q] = def->scalar(v + q, stage.params);
  }
  if (out.dtype == DType::fp16) store_half_tile(v, static_cast<uint16_t*>(out.data) + at, size_t(count));
  else std::copy(v, v + count, static_cast<float*>(out.data) + at);
}

// write_unit with stages: the unit's rows go through fp32 lines.
void write_unit_staged(const float* ct, int64_t ldc, int64_t r0, int64_t rows, int64_t o0, int64_t count,
                       const WeightRowsOutput& out) {
  alignas(64) float line[kGroup * kRun];
  int64_t o = 0;
  if (rows == kGroup)
    for (; o + 8 <= count; o += 8) {
      __m256 v[8];
      result_block(ct, ldc, r0, o0 + o, out.bias, v);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) _mm256_store_ps(line + j * kRun + o, v[j]);
    }
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t q = o; q < count; ++q) line[i * kRun + q] = result_value(ct, ldc, r0 + i, o0 + q, out.bias);
  for (int64_t i = 0; i < rows; ++i) finish_row(line + i * kRun, count, r0 + i, o0, out);
}

// Outputs [o0, o0 + count) of every row; consecutive units share their
// outputs, so they read neighbouring halves of the same lines of ct.
void write_back(const float* ct, int64_t rows, int64_t o0, int64_t count, const WeightRowsOutput& out) {
  const auto unit = out.stage_count ? write_unit_staged : write_unit;
  for (int64_t o = o0; o < o0 + count; o += kRun)
    for (int64_t g0 = 0; g0 < rows; g0 += kGroup)
      unit(ct, rows, g0, std::min(kGroup, rows - g0), o, std::min(kRun, o0 + count - o), out);
}

// The rows of one pass: its transposed product and its x^T within 4 MiB each.
constexpr int64_t kPassBytes = int64_t(4) << 20;

int64_t rows_per_pass(int64_t rows, int64_t outputs, int64_t depth) {
  const int64_t fit = kPassBytes / (4 * std::max<int64_t>({outputs, depth, 1})) / kGroup * kGroup;
  return std::clamp<int64_t>(fit, kGroup, std::max<int64_t>(rows, 1));
}

uint64_t floats_bytes(int64_t count) { return (uint64_t(count) * 4 + 63) / 64 * 64; }

}  // namespace

bool unary_float_stage(MilOp op) {
  const ElementwiseDef* def = elementwise_def(op);
  return def && def->arity == 1 && !def->bool_result && !def->bool_operands && op != MilOp::cast;
}

WeightRows::WeightRows(const gemm::MatrixView& weight, int64_t outputs, int64_t depth)
    : outputs_(outputs), depth_(depth) {
  const int64_t mr = gemm::best_micro_kernel().mr;
  // Two slices a worker, so that one that starts late or is preempted leaves
  // at most half its share for the others to wait on; but every slice packs
  // all of x^T again, a cost against its outputs' share of the products, so
  // none narrower than kSliceOutputs.
  const int64_t count = std::clamp<int64_t>(std::min<int64_t>(2 * parallel_width(), outputs / kSliceOutputs), 1,
                                            std::max<int64_t>(outputs / mr, 1));
  const int64_t size = ((outputs + count - 1) / count + mr - 1) / mr * mr;
  const auto* data = static_cast<const uint8_t*>(weight.data);
  for (int64_t first = 0; first < outputs; first += size) {
    gemm::MatrixView part = weight;
    part.data = data + size_t(first * weight.row_stride) * dtype_size(weight.dtype);
    const int64_t n = std::min(size, outputs - first);
    slices_.push_back({first, n, gemm::pack_a(part, n, depth)});
  }
}

uint64_t WeightRows::scratch_bytes(int64_t rows, int64_t outputs, int64_t depth) {
  const int64_t pass = rows_per_pass(rows, outputs, depth);
  return floats_bytes(pass * outputs) + floats_bytes(pass * depth);
}

void WeightRows::run(const WeightRowsInput& x, int64_t rows, const WeightRowsOutput& out, float* scratch) const {
  const int64_t pass = rows_per_pass(rows, outputs_, depth_);
  const size_t x_size = dtype_size(x.dtype), out_size = dtype_size(out.dtype);
  float* ct = scratch;
  void* xt = scratch + floats_bytes(pass * outputs_) / 4;
  for (int64_t r0 = 0; r0 < rows; r0 += pass) {
    const int64_t n = std::min(pass, rows - r0);
    WeightRowsInput in = x;
    in.data = static_cast<const uint8_t*>(x.data) + size_t(r0 * x.row_stride) * x_size;
    WeightRowsOutput part = out;
    part.data = static_cast<uint8_t*>(out.data) + size_t(r0 * out.row_stride) * out_size;
    if (out.residual)
      part.residual = static_cast<const uint8_t*>(out.residual) + size_t(r0 * out.row_stride) * dtype_size(out.residual_dtype);
    const int64_t steps = (depth_ + kSteps - 1) / kSteps;
    parallel_for(size_t(steps), 1, [&](size_t begin, size_t end) {
      for (size_t s = begin; s < end; ++s) {
        const int64_t k0 = int64_t(s) * kSteps, count = std::min(kSteps, depth_ - k0);
        if (x.dtype == DType::fp16) transpose_unit(in, n, k0, count, static_cast<uint16_t*>(xt));
        else transpose_unit(in, n, k0, count, static_cast<float*>(xt));
      }
    });
    // Each worker writes back the slice it computed while that is still in
    // its cache; one transposing pass over the whole product stalled on the
    // lines the other workers had just written.
    parallel_for(slices_.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const Slice& s = slices_[i];
        gemm::multiply(s.count, depth_, n, {{}, &s.weight}, {{xt, x.dtype, n, 1}}, {ct + s.first * n, DType::fp32, n, 1});
        write_back(ct, n, s.first, s.count, part);
      }
    });
  }
}

}  // namespace vorn::neural_engine
