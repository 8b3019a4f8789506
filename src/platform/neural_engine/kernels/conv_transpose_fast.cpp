// conv_transpose on the product core: per group and block of input
// positions, the product core computes every (output channel, tap) row of
// contributions, C = W_g^T · x_g, and each output channel's plane gathers
// its rows' contributions at the positions the taps shift them to. The
// block of positions keeps C near 1 MiB; the planes accumulate in fp32 from
// the bias and are rounded once.
#include <algorithm>
#include <vector>

#include "platform/neural_engine/kernels/conv_transpose.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {

constexpr int64_t kBlockFloats = int64_t(1) << 18;  // C of one block of positions

uint64_t conv_transpose_scratch(const ConvTransposeShape& c) {
  const int64_t rows = c.cout_g() * c.kernel();
  const int64_t positions = std::clamp<int64_t>(kBlockFloats / rows, 1, c.in_plane());
  return uint64_t(rows * positions + c.cout_g() * c.out_plane()) * 4 + 64;
}

void conv_transpose_fast(const ConvTransposeShape& c, const ConvTransposeOperands& o, float* scratch) {
  const int64_t cig = c.cin_g(), cog = c.cout_g(), taps = c.kernel(), rows = cog * taps;
  const int64_t in_plane = c.in_plane(), out_plane = c.out_plane();
  const int64_t block = std::clamp<int64_t>(kBlockFloats / rows, 1, in_plane);
  float* contributions = scratch;
  float* planes = scratch + rows * block;
  const size_t x_size = dtype_size(o.x_dtype), w_size = dtype_size(o.w_dtype);
  for (int64_t n = 0; n < c.n; ++n)
    for (int64_t g = 0; g < c.groups; ++g) {
      for (int64_t co = 0; co < cog; ++co) {
        float b = o.bias ? read_float(o.bias, o.bias_dtype, g * cog + co) : 0.0f;
        std::fill(planes + co * out_plane, planes + (co + 1) * out_plane, b);
      }
      // W is [Cin, Cout_g, taps]: row (co, tap) of W_g^T at column ci.
      gemm::Operand weight{{static_cast<const uint8_t*>(o.weight) + g * cig * rows * int64_t(w_size), o.w_dtype, 1, rows}};
      for (int64_t p0 = 0; p0 < in_plane; p0 += block) {
        const int64_t count = std::min(block, in_plane - p0);
        const int64_t x_at = (n * c.cin + g * cig) * in_plane + p0;
        gemm::Operand x{{static_cast<const uint8_t*>(o.x) + x_at * int64_t(x_size), o.x_dtype, in_plane, 1}};
        gemm::multiply(rows, cig, count, weight, x, {contributions, DType::fp32, count, 1});
        parallel_for(size_t(cog), 1, [&](size_t begin, size_t end) {
          for (int64_t co = int64_t(begin); co < int64_t(end); ++co) {
            float* plane = planes + co * out_plane;
            for (int64_t t = 0; t < taps; ++t) {
              const int64_t k0 = t / (c.k[1] * c.k[2]), k1 = t / c.k[2] % c.k[1], k2 = t % c.k[2];
              const int64_t shift2 = k2 * c.dil[2] - c.pad[2];
              // i2 with 0 <= i2 * stride + shift2 < out[2]
              const int64_t lo = shift2 >= 0 ? 0 : (-shift2 + c.stride[2] - 1) / c.stride[2];
              const int64_t reach = c.out[2] - 1 - shift2;  // below 0: the tap lands past every output
              const int64_t hi = reach < 0 ? 0 : std::min(c.in[2], reach / c.stride[2] + 1);
              const float* from = contributions + (co * taps + t) * count - p0;
              // The block's input rows, each clipped to the block and to the taps' reach.
              for (int64_t row = p0 / c.in[2]; row * c.in[2] < p0 + count; ++row) {
                const int64_t i0 = row / c.in[1], i1 = row % c.in[1];
                const int64_t o0 = i0 * c.stride[0] + k0 * c.dil[0] - c.pad[0];
                const int64_t o1 = i1 * c.stride[1] + k1 * c.dil[1] - c.pad[1];
                if (o0 < 0 || o0 >= c.out[0] || o1 < 0 || o1 >= c.out[1]) continue;
                float* out = plane + (o0 * c.out[1] + o1) * c.out[2] + shift2;
                const int64_t first = std::max(lo, p0 - row * c.in[2]);
                const int64_t last = std::min(hi, p0 + count - row * c.in[2]);
                const float* in = from + row * c.in[2];
                for (int64_t i2 = first; i2 < last; ++i2) out[i2 * c.stride[2]] += in[i2];
              }
            }
          }
        });
      }
      const int64_t y_at = (n * c.cout + g * cog) * out_plane;
      if (o.y_dtype == DType::fp16) {
        store_half_tile(planes, static_cast<uint16_t*>(o.y) + y_at, size_t(cog * out_plane));
      } else {
        for (int64_t i = 0; i < cog * out_plane; ++i) write_float(o.y, o.y_dtype, y_at + i, planes[i]);
      }
    }
}

}  // namespace vorn::neural_engine
