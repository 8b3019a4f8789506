// The phase planes every fast conv path reads (conv_shape.h): a stride-2 conv
// reads each tap's row of outputs as adjacent values of one phase, so the
// kernels need no gathers and no per-position index.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/parallel.h"

namespace vorn::neural_engine {
namespace {

// Padded column col = i + pad of a row goes to phase col % s at column
// col / s. Stride 2, the common one, deals even and odd values by vectors.
void deal_columns(const float* row, int64_t width, int64_t pad, int64_t s, int64_t phase_size, float* slice) {
  int64_t i = 0;
  if (s == 2) {
    float* even = slice + (pad % 2) * phase_size + pad / 2;
    float* odd = slice + ((pad + 1) % 2) * phase_size + (pad + 1) / 2;
    for (; i + 16 <= width; i += 16) {
      __m256 a = _mm256_loadu_ps(row + i), b = _mm256_loadu_ps(row + i + 8);
      // a0 a2 b0 b2 | a4 a6 b4 b6, then the middle quarters swapped
      __m256d e = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), o = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD));
      _mm256_storeu_ps(even + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(e, 0xD8)));
      _mm256_storeu_ps(odd + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(o, 0xD8)));
    }
  }
  int64_t col = i + pad, b = col % s, q = col / s;
  for (; i < width; ++i) {
    slice[b * phase_size + q] = row[i];
    if (++b == s) b = 0, ++q;
  }
}

// n fp16 values as fp32; past eight, the last eight again (overlapping),
// since converting twice writes the same values.
void load_row(const uint16_t* src, float* dst, int64_t n) {
  if (n < 8) {
    for (int64_t i = 0; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
    return;
  }
  for (int64_t i = 0;; i += 8) {
    i = std::min(i, n - 8);
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    if (i + 8 == n) return;
  }
}

}  // namespace

ConvPlanes conv_planes(const ConvShape& c) {
  ConvPlanes p;
  p.hq = (c.padded(1) + c.stride[1] - 1) / c.stride[1];
  p.wq = (c.padded(2) + c.stride[2] - 1) / c.stride[2];
  p.phase = p.hq * p.wq;
  p.depth = c.stride[1] * c.stride[2] * p.phase;
  p.channel = c.padded(0) * p.depth;
  p.run = (c.out[1] - 1) * p.wq + c.out[2];
  return p;
}

std::vector<int64_t> conv_tap_offsets(const ConvShape& c, const ConvPlanes& p) {
  std::vector<int64_t> offsets;
  offsets.reserve(size_t(c.cin_g() * c.k_size()));
  for (int64_t ci = 0; ci < c.cin_g(); ++ci)
    for (int64_t q0 = 0; q0 < c.k[0]; ++q0)
      for (int64_t q1 = 0; q1 < c.k[1]; ++q1)
        for (int64_t q2 = 0; q2 < c.k[2]; ++q2) {
          // Padded row o1 * s1 + d1 * q1 is row o1 + d1 * q1 / s1 of phase d1 * q1 % s1; columns alike.
          int64_t r = q1 * c.dil[1], col = q2 * c.dil[2];
          int64_t phase = (r % c.stride[1]) * c.stride[2] + col % c.stride[2];
          offsets.push_back(ci * p.channel + q0 * c.dil[0] * p.depth + phase * p.phase + (r / c.stride[1]) * p.wq +
                            col / c.stride[2]);
        }
  return offsets;
}

void fill_planes(const void* x, DType dtype, const ConvShape& c, const ConvPlanes& p, int64_t n, int64_t first,
                 int64_t count, float* dst) {
  const int64_t s1 = c.stride[1], s2 = c.stride[2], width = c.in[2];
  const size_t size = dtype_size(dtype);
  parallel_for(size_t(count), 1, [&](size_t begin, size_t end) {
    std::vector<float> row(s2 > 1 ? size_t(width) : 0);
    for (size_t ch = begin; ch < end; ++ch) {
      float* plane = dst + int64_t(ch) * p.channel;
      std::fill(plane, plane + p.channel, 0.0f);
      const uint8_t* src =
          static_cast<const uint8_t*>(x) + (n * c.cin + first + int64_t(ch)) * c.in_size() * int64_t(size);
      for (int64_t i0 = 0; i0 < c.in[0]; ++i0)
        for (int64_t i1 = 0; i1 < c.in[1]; ++i1) {
          const uint8_t* in = src + (i0 * c.in[1] + i1) * width * int64_t(size);
          const int64_t r = i1 + c.pad[1];
          float* slice = plane + (i0 + c.pad[0]) * p.depth + (r % s1) * s2 * p.phase + (r / s1) * p.wq;
          // Without a column stride the row lands whole in one phase.
          float* to = s2 == 1 ? slice + c.pad[2] : row.data();
          if (dtype == DType::fp16)
            load_row(reinterpret_cast<const uint16_t*>(in), to, width);
          else
            std::memcpy(to, in, size_t(width) * 4);
          if (s2 > 1) deal_columns(row.data(), width, c.pad[2], s2, p.phase, slice);
        }
    }
  });
}

}  // namespace vorn::neural_engine
