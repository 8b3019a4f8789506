// Panel packing for the product core: lanes (rows of A, columns of B) in
// groups of `width`, each group stored k-major as fp32 so the micro-kernel
// reads one contiguous stream.
#pragma once

#include <cstdint>

#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::gemm {

// Element (lane r, step k) at element index r * lane_stride + k * depth_stride.
struct PanelSource {
  const void* data;
  DType dtype;
  int64_t lane_stride, depth_stride;
};

inline PanelSource a_source(const MatrixView& a) { return {a.data, a.dtype, a.row_stride, a.col_stride}; }
inline PanelSource b_source(const MatrixView& b) { return {b.data, b.dtype, b.col_stride, b.row_stride}; }

// Packs lanes [r0, r0 + lanes) over steps [k0, k0 + kc) into panels of
// `width`: panel p at dst + p * kc * width, missing lanes set to zero.
void pack_panels(const PanelSource& src, int64_t r0, int64_t lanes, int64_t k0, int64_t kc, int width, float* dst);

// Panels [p0, p0 + count) of a packed constant over steps [k0, k0 + kc) as
// fp32, one after another (kc * width values each) in dst.
void unpack_panels(const PackedMatrix& packed, int64_t p0, int64_t count, int64_t k0, int64_t kc, float* dst);

// fp32 panels of a packed constant read in place: panel p, step k0 at
// result + p * stride; null when the constant is stored as fp16.
const float* packed_fp32(const PackedMatrix& packed, int64_t k0, int64_t* stride);

PackedMatrix pack_constant(const PanelSource& src, int64_t lanes, int64_t depth, int width);

}  // namespace vorn::neural_engine::gemm
