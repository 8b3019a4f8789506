#include "platform/neural_engine/kernels/weight_rows.h"

#include <immintrin.h>

#include <algorithm>

#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

// The transposed product of one pass stays within this many bytes (most
// of it in the workers' L2 when the write-back reads it).
constexpr int64_t kPassBytes = int64_t(4) << 20;
// A write-back unit: kGroup result rows by kRun outputs.
constexpr int64_t kGroup = 8;
constexpr int64_t kRun = 256;

// Eight result rows from an 8 x 8 block of the transposed product (output
// i's values at src + i * lds): row j gets outputs [o, o + 8) plus their bias,
// rounded once, at its place in `out`.
void write_block8(const float* src, int64_t lds, __m256 bias, const WeightRowsOutput& out, int64_t r0, int64_t o) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int h = 0; h < 8; h += 4) {
    r[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
    r[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
    r[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    r[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x20);
    t[j + 4] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x31);
  }
  for (int j = 0; j < 8; ++j) {
    const __m256 v = _mm256_add_ps(t[j], bias);
    const int64_t at = (r0 + j) * out.row_stride + o;
    if (out.dtype == DType::fp16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(out.data) + at),
                       _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    else
      _mm256_storeu_ps(static_cast<float*>(out.data) + at, v);
  }
}

// Rows [r0, r0 + rows) x outputs [o0, o0 + count) of the result from the
// transposed product ct (output o's values at ct + o * ldc, one per row).
void write_unit(const float* ct, int64_t ldc, int64_t r0, int64_t rows, int64_t o0, int64_t count,
                const WeightRowsOutput& out) {
  int64_t o = o0;
  if (rows == kGroup)
    for (; o + 8 <= o0 + count; o += 8)
      write_block8(ct + o * ldc + r0, ldc, out.bias ? _mm256_loadu_ps(out.bias + o) : _mm256_setzero_ps(), out, r0, o);
  for (int64_t i = r0; i < r0 + rows; ++i)
    for (int64_t q = o; q < o0 + count; ++q)
      write_float(out.data, out.dtype, i * out.row_stride + q, ct[q * ldc + i] + (out.bias ? out.bias[q] : 0.0f));
}

void write_back(const float* ct, int64_t rows, int64_t outputs, const WeightRowsOutput& out) {
  const int64_t groups = (rows + kGroup - 1) / kGroup, runs = (outputs + kRun - 1) / kRun;
  // Consecutive units share their outputs, so a worker's units read
  // neighbouring halves of the same lines of ct.
  parallel_for(size_t(groups * runs), 2, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      const int64_t run = int64_t(u) / groups, group = int64_t(u) % groups;
      const int64_t g0 = group * kGroup, o0 = run * kRun;
      write_unit(ct, rows, g0, std::min(kGroup, rows - g0), o0, std::min(kRun, outputs - o0), out);
    }
  });
}

}  // namespace

WeightRows::WeightRows(const gemm::MatrixView& weight, int64_t outputs, int64_t depth)
    : outputs_(outputs), depth_(depth), weight_(gemm::pack_a(weight, outputs, depth)) {}

int64_t WeightRows::rows_per_pass(int64_t rows, int64_t outputs) {
  const int64_t fit = kPassBytes / (4 * std::max<int64_t>(outputs, 1)) / kGroup * kGroup;
  return std::clamp<int64_t>(fit, kGroup, std::max<int64_t>(rows, 1));
}

uint64_t WeightRows::scratch_bytes(int64_t rows, int64_t outputs) {
  return (uint64_t(rows_per_pass(rows, outputs)) * uint64_t(outputs) * 4 + 63) / 64 * 64;
}

void WeightRows::run(const WeightRowsInput& x, int64_t rows, const WeightRowsOutput& out, float* scratch) const {
  const int64_t pass = rows_per_pass(rows, outputs_);
  const size_t x_size = x.dtype == DType::fp16 ? 2 : 4, out_size = out.dtype == DType::fp16 ? 2 : 4;
  for (int64_t r0 = 0; r0 < rows; r0 += pass) {
    const int64_t n = std::min(pass, rows - r0);
    // x^T as the core's right operand: element (k, r) at r * row_stride + k.
    const gemm::MatrixView xt{static_cast<const uint8_t*>(x.data) + size_t(r0 * x.row_stride) * x_size, x.dtype, 1,
                              x.row_stride};
    gemm::multiply(outputs_, depth_, n, {{}, &weight_}, {xt}, {scratch, DType::fp32, n, 1});
    WeightRowsOutput part = out;
    part.data = static_cast<uint8_t*>(out.data) + size_t(r0 * out.row_stride) * out_size;
    write_back(scratch, n, outputs_, part);
  }
}

}  // namespace vorn::neural_engine
