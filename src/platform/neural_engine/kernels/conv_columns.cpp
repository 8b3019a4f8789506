// Convolution as an implicit product: the columns of im2col are never laid
// out whole. The product core asks for B panels (a k-block of taps by a few
// dozen output positions) as it reaches them, and the packer gathers them
// from the padded fp32 input, a row of positions at a time where the
// positions read adjacent values (stride 1).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace {

constexpr int kMaxPanelWidth = 64;

// used values from src, then zeros up to width: one panel row. Inline
// vectors, as a call to memcpy costs more than a panel row of 32 values.
inline void copy_run(const float* src, float* dst, int used, int width) {
  int i = 0;
  for (; i + 8 <= used; i += 8) simd_avx2::storeu(dst + i, simd_avx2::loadu(src + i));
  for (; i < used; ++i) dst[i] = src[i];
  for (; i < width; ++i) dst[i] = 0.0f;
}

// Every second value from src (stride 2), then zeros up to width: the
// even lanes of two vectors, reordered. The last pair reads one value past
// the last it keeps, which the planes' slack covers.
inline void copy_pairs(const float* src, float* dst, int used, int width) {
  int i = 0;
  for (; i + 8 <= used; i += 8) {
    __m256 a = _mm256_loadu_ps(src + 2 * i), b = _mm256_loadu_ps(src + 2 * i + 8);
    __m256 even = _mm256_shuffle_ps(a, b, 0x88);  // a0 a2 b0 b2 | a4 a6 b4 b6
    _mm256_storeu_ps(dst + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
  }
  for (; i < used; ++i) dst[i] = src[2 * i];
  for (; i < width; ++i) dst[i] = 0.0f;
}

class ColumnPacker final : public gemm::PanelPacker {
 public:
  ColumnPacker(const ConvOffsets& offsets, const float* planes) : offsets_(offsets), planes_(planes) {}

  void pack(int64_t c0, int64_t lanes, int64_t k0, int64_t kc, int width, float* dst) const override {
    if (width > kMaxPanelWidth) throw std::logic_error("conv: panel wider than the column packer takes");
    const int64_t* position = offsets_.position_offset.data();
    const int64_t* tap = offsets_.tap_offset.data() + k0;
    for (int64_t p = 0; p * width < lanes; ++p) {
      float* d = dst + p * kc * width;
      const int64_t first = c0 + p * width;
      const int used = int(std::min<int64_t>(width, lanes - p * width));
      const int64_t* at = position + first;
      // Offsets grow with the position, so a span of used - 1 means adjacent reads.
      if (at[used - 1] - at[0] == used - 1) {
        for (int64_t k = 0; k < kc; ++k) copy_run(planes_ + tap[k] + at[0], d + k * width, used, width);
        continue;
      }
      if (used >= 8 && at[used - 1] - at[0] == 2 * (used - 1) && at[1] - at[0] == 2) {
        for (int64_t k = 0; k < kc; ++k) copy_pairs(planes_ + tap[k] + at[0], d + k * width, used, width);
        continue;
      }
      for (int64_t k = 0; k < kc; ++k) {
        const float* src = planes_ + tap[k];
        float* row = d + k * width;
        for (int i = 0; i < used; ++i) row[i] = src[at[i]];
        std::fill(row + used, row + width, 0.0f);
      }
    }
  }

 private:
  const ConvOffsets& offsets_;
  const float* planes_;
};

}  // namespace

ConvOffsets conv_offsets(const ConvShape& c) {
  const int64_t p1 = c.padded(1), p2 = c.padded(2);
  ConvOffsets o;
  o.tap_offset.reserve(size_t(c.cin_g() * c.k_size()));
  for (int64_t ci = 0; ci < c.cin_g(); ++ci)
    for (int64_t q0 = 0; q0 < c.k[0]; ++q0)
      for (int64_t q1 = 0; q1 < c.k[1]; ++q1)
        for (int64_t q2 = 0; q2 < c.k[2]; ++q2)
          o.tap_offset.push_back(ci * c.plane() + (q0 * c.dil[0] * p1 + q1 * c.dil[1]) * p2 + q2 * c.dil[2]);
  o.position_offset.reserve(size_t(c.out_size()));
  for (int64_t o0 = 0; o0 < c.out[0]; ++o0)
    for (int64_t o1 = 0; o1 < c.out[1]; ++o1)
      for (int64_t o2 = 0; o2 < c.out[2]; ++o2)
        o.position_offset.push_back((o0 * c.stride[0] * p1 + o1 * c.stride[1]) * p2 + o2 * c.stride[2]);
  return o;
}

void pad_input(const void* x, DType dtype, const ConvShape& c, int64_t n, int64_t first, int64_t count, float* dst) {
  const int64_t p1 = c.padded(1), p2 = c.padded(2), rows = c.in[0] * c.in[1];
  const size_t size = dtype_size(dtype);
  parallel_for(size_t(count), 1, [&](size_t begin, size_t end) {
    for (size_t ch = begin; ch < end; ++ch) {
      float* plane = dst + int64_t(ch) * c.plane();
      std::fill(plane, plane + c.plane(), 0.0f);
      const uint8_t* src = static_cast<const uint8_t*>(x) + ((n * c.cin + first + int64_t(ch)) * c.in_size()) * int64_t(size);
      for (int64_t r = 0; r < rows; ++r) {
        int64_t i0 = r / c.in[1], i1 = r % c.in[1];
        float* row = plane + ((i0 + c.pad[0]) * p1 + i1 + c.pad[1]) * p2 + c.pad[2];
        const uint8_t* in = src + r * c.in[2] * int64_t(size);
        if (dtype == DType::fp16) load_half_tile(reinterpret_cast<const uint16_t*>(in), row, size_t(c.in[2]));
        else std::memcpy(row, in, size_t(c.in[2]) * 4);
      }
    }
  });
}

void multiply_columns(const ConvShape& c, const ConvOffsets& offsets, const float* planes,
                      const gemm::Operand& weight, const gemm::Output& out) {
  ColumnPacker packer(offsets, planes);
  gemm::Operand columns;
  columns.packer = &packer;
  gemm::multiply(c.cout_g(), c.cin_g() * c.k_size(), c.out_size(), weight, columns, out);
}

}  // namespace vorn::neural_engine
