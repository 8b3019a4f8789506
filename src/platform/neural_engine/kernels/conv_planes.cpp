// The phase planes every fast conv path reads (conv_shape.h): a stride-2 conv
// reads each tap's row of outputs as adjacent values of one phase, so the
// kernels need no gathers and no per-position index.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/conv_shape.h"

namespace vorn::neural_engine {
namespace {

inline __m256 load8(const float* src) { return _mm256_loadu_ps(src); }
inline __m256 load8(const uint16_t* src) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}
inline float load1(const float* src) { return *src; }
inline float load1(const uint16_t* src) { return _cvtsh_ss(*src); }

// Padded column col = i + pad of a row (fp16 or fp32) goes to phase col % s
// at column col / s, as fp32. Stride 2, the common one, deals even and odd
// values by vectors, the last sixteen (from an even index) again, overlapping.
template <class T>
void deal_columns(const T* row, int64_t width, int64_t pad, int64_t s, int64_t phase_size, float* slice) {
  int64_t i = 0;
  if (s == 2 && width >= 16) {
    float* even = slice + (pad % 2) * phase_size + pad / 2;
    float* odd = slice + ((pad + 1) % 2) * phase_size + (pad + 1) / 2;
    for (int64_t last = (width - 16) & ~int64_t(1);; i += 16) {
      i = std::min(i, last);
      __m256 a = load8(row + i), b = load8(row + i + 8);
      // a0 a2 b0 b2 | a4 a6 b4 b6, then the middle quarters swapped
      __m256d e = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), o = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD));
      _mm256_storeu_ps(even + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(e, 0xD8)));
      _mm256_storeu_ps(odd + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(o, 0xD8)));
      if (i == last) break;
    }
    i += 16;
  }
  int64_t col = i + pad, b = col % s, q = col / s;
  for (; i < width; ++i) {
    slice[b * phase_size + q] = load1(row + i);
    if (++b == s) b = 0, ++q;
  }
}

// n values as fp32; past eight, the last eight again (overlapping), since
// converting twice writes the same values.
template <class T>
void load_row(const T* src, float* dst, int64_t n) {
  if (n < 8) {
    for (int64_t i = 0; i < n; ++i) dst[i] = load1(src + i);
    return;
  }
  for (int64_t i = 0;; i += 8) {
    i = std::min(i, n - 8);
    _mm256_storeu_ps(dst + i, load8(src + i));
    if (i + 8 == n) return;
  }
}

// n zeros; by vectors, for most rows are short and a library call would
// cost more than the stores.
void zero(float* dst, int64_t n) {
  for (; n >= 8; n -= 8, dst += 8) _mm256_storeu_ps(dst, _mm256_setzero_ps());
  for (; n > 0; --n) *dst++ = 0.0f;
}

// a / s rounded up (s > 0); a is negative where a window starts in the padding.
int64_t ceil_div(int64_t a, int64_t s) { return a >= 0 ? (a + s - 1) / s : -(-a / s); }

// The input columns [lo, hi) a window from output column col0 holds, and
// the input column at the window's first column of phase 0.
struct ColumnSpan {
  int64_t start, lo, hi;
};
ColumnSpan column_span(const ConvShape& c, const ConvPlanes& p, int64_t col0) {
  const int64_t start = col0 * c.stride[2] - c.pad[2];
  return {start, std::max<int64_t>(0, start), std::min(c.in[2], start + p.wq * c.stride[2])};
}

// One input row into phase row `to` of each column phase (p.phase apart),
// with its padding columns zero unless they are already.
template <class T>
void place_row(const T* in, const ConvShape& c, const ConvPlanes& p, const ColumnSpan& span, bool padded,
               float* to) {
  const int64_t s2 = c.stride[2];
  if (span.hi > span.lo) {
    if (s2 == 1)
      load_row(in + span.lo, to + (span.lo - span.start), span.hi - span.lo);
    else
      deal_columns(in + span.lo, span.hi - span.lo, span.lo - span.start, s2, p.phase, to);
  }
  if (padded) return;
  for (int64_t b = 0; b < s2; ++b) {
    // Window column j of phase b holds input column start + j * s2 + b.
    const int64_t lo = std::min(p.wq, std::max<int64_t>(0, ceil_div(span.lo - span.start - b, s2)));
    const int64_t hi = std::min(p.wq, std::max(lo, ceil_div(span.hi - span.start - b, s2)));
    float* phase_row = to + b * p.phase;
    zero(phase_row, lo);
    zero(phase_row + hi, p.wq - hi);
  }
}

}  // namespace

ConvPlanes conv_planes(const ConvShape& c, int64_t rows, int64_t cols) {
  ConvPlanes p;
  p.rows = std::min(rows, c.out[1]);
  p.cols = std::min(cols, c.out[2]);
  // Output row o1 reads phase row o1 + d1 * q1 / s1 for each kernel row q1; columns alike, so a
  // column run's window needs only its columns and the kernel's reach past them.
  p.hq = p.rows + (c.k[1] - 1) * c.dil[1] / c.stride[1];
  p.wq = p.cols < c.out[2] ? p.cols + (c.k[2] - 1) * c.dil[2] / c.stride[2]
                           : (c.padded(2) + c.stride[2] - 1) / c.stride[2];
  p.phase = p.hq * p.wq;
  p.depth = c.stride[1] * c.stride[2] * p.phase;
  p.slices = (c.k[0] - 1) * c.dil[0] + 1;
  p.channel = p.slices * p.depth;
  p.run = (p.rows - 1) * p.wq + p.cols;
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

void fill_window(const void* x, DType dtype, const ConvShape& c, const ConvPlanes& p, int64_t n, int64_t o0,
                 int64_t row0, int64_t col0, int64_t first, int64_t count, float* dst) {
  const int64_t s1 = c.stride[1], s2 = c.stride[2], width = c.in[2], size = int64_t(dtype_size(dtype));
  // The input rows the window reads, of each depth slice of a channel.
  const int64_t r_lo = std::max<int64_t>(0, row0 * s1 - c.pad[1]);
  const int64_t r_hi = std::min(c.in[1], (row0 + p.hq) * s1 - c.pad[1]);
  const ColumnSpan span = column_span(c, p, col0);
  // A small channel (the depthwise kernel's) is cleared whole first, which
  // costs less than the padding of each row on its own.
  const bool cleared = p.channel <= 4096;
  for (int64_t ch = 0; ch < count; ++ch) {
    const uint8_t* src = static_cast<const uint8_t*>(x) + (n * c.cin + first + ch) * c.in_size() * size;
    if (cleared) zero(dst + ch * p.channel, p.channel);
    // The next channel's rows are fetched while this one's are placed: its
    // rows lie apart from this one's, where the prefetchers do not look.
    if (ch + 1 < count && r_hi > r_lo && span.hi > span.lo)
      for (int64_t j = 0; j < p.slices; ++j) {
        const int64_t i0 = o0 * c.stride[0] + j - c.pad[0];
        if (i0 < 0 || i0 >= c.in[0]) continue;
        const uint8_t* next = src + c.in_size() * size + ((i0 * c.in[1] + r_lo) * width + span.lo) * size;
        for (int64_t b = 0; b < ((r_hi - r_lo - 1) * width + span.hi - span.lo) * size; b += 64)
          _mm_prefetch(reinterpret_cast<const char*>(next + b), _MM_HINT_T0);
      }
    for (int64_t j = 0; j < p.slices; ++j) {
      const int64_t i0 = o0 * c.stride[0] + j - c.pad[0];
      float* slice = dst + ch * p.channel + j * p.depth;
      for (int64_t a = 0; a < s1; ++a)
        for (int64_t h = 0; h < p.hq; ++h) {
          // Phase row h of phases (a, *) holds padded row (row0 + h) * s1 + a.
          const int64_t i1 = (row0 + h) * s1 + a - c.pad[1];
          float* to = slice + a * s2 * p.phase + h * p.wq;
          if (i0 < 0 || i0 >= c.in[0] || i1 < 0 || i1 >= c.in[1]) {
            if (!cleared)
              for (int64_t b = 0; b < s2; ++b) zero(to + b * p.phase, p.wq);
            continue;
          }
          const uint8_t* in = src + (i0 * c.in[1] + i1) * width * size;
          if (dtype == DType::fp16)
            place_row(reinterpret_cast<const uint16_t*>(in), c, p, span, cleared, to);
          else
            place_row(reinterpret_cast<const float*>(in), c, p, span, cleared, to);
        }
    }
  }
  zero(dst + count * p.channel, ConvPlanes::kSlack);
}

}  // namespace vorn::neural_engine
