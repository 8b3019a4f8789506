#include "platform/neural_engine/kernels/gemm/pack.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"

namespace vorn::neural_engine::gemm {
namespace {

// Values after a packed constant that a vector read of its last k-step may
// touch (see the narrow kernels); never used in a result.
constexpr int64_t kPanelPadding = 16;

template <class T>
float as_float(T v) {
  if constexpr (sizeof(T) == 2) return half_to_float(v);
  else return v;
}

// `count` consecutive source values to fp32.
template <class T>
void convert_run(const T* src, float* dst, int64_t count) {
  if constexpr (sizeof(T) == 2) load_half_tile(src, dst, size_t(count));
  else std::memcpy(dst, src, size_t(count) * 4);
}

template <class T>
void pack_typed(const T* base, const PanelSource& s, int64_t r0, int64_t lanes, int64_t k0, int64_t kc, int width,
                float* dst) {
  const int64_t panels = (lanes + width - 1) / width;
  if (s.lane_stride == 1) {
    // The lanes of one step are adjacent: each step's row is read once, in
    // order, and its runs go to the panels (panel by panel, the reads jumped
    // a row's stride every few dozen bytes).
    const int64_t tail = lanes - (panels - 1) * width;
    if (tail < width) std::fill(dst + (panels - 1) * kc * width, dst + panels * kc * width, 0.0f);
    for (int64_t k = 0; k < kc; ++k) {
      const T* row = base + r0 + (k0 + k) * s.depth_stride;
      for (int64_t p = 0; p < panels; ++p)
        convert_run(row + p * width, dst + (p * kc + k) * width, p + 1 < panels ? width : tail);
    }
    return;
  }
  for (int64_t p = 0; p < panels; ++p) {
    float* d = dst + p * kc * width;
    int64_t first = r0 + p * width, used = std::min<int64_t>(width, lanes - p * width);
    if (used < width) std::fill(d, d + kc * width, 0.0f);
    if (s.depth_stride == 1) {
      // Each lane's steps are adjacent: convert a run, spread it across the panel.
      alignas(64) float run[256];
      for (int64_t i = 0; i < used; ++i) {
        const T* row = base + (first + i) * s.lane_stride + k0;
        for (int64_t k = 0; k < kc; k += 256) {
          int64_t n = std::min<int64_t>(256, kc - k);
          convert_run(row + k, run, n);
          for (int64_t t = 0; t < n; ++t) d[(k + t) * width + i] = run[t];
        }
      }
    } else {
      for (int64_t k = 0; k < kc; ++k)
        for (int64_t i = 0; i < used; ++i)
          d[k * width + i] = as_float(base[(first + i) * s.lane_stride + (k0 + k) * s.depth_stride]);
    }
  }
}

bool exactly_half(float v) {
  uint32_t a, b;
  float r = half_to_float(float_to_half(v));
  std::memcpy(&a, &v, 4);
  std::memcpy(&b, &r, 4);
  return a == b || (v != v && r != r);
}

}  // namespace

void pack_panels(const PanelSource& src, int64_t r0, int64_t lanes, int64_t k0, int64_t kc, int width, float* dst) {
  if (src.dtype == DType::fp16) pack_typed(static_cast<const uint16_t*>(src.data), src, r0, lanes, k0, kc, width, dst);
  else pack_typed(static_cast<const float*>(src.data), src, r0, lanes, k0, kc, width, dst);
}

void unpack_panels(const PackedMatrix& packed, int64_t p0, int64_t count, int64_t k0, int64_t kc, float* dst) {
  int64_t w = packed.width;
  for (int64_t p = 0; p < count; ++p) {
    int64_t at = ((p0 + p) * packed.depth + k0) * w;
    if (packed.dtype == DType::fp16)
      convert_run(reinterpret_cast<const uint16_t*>(packed.data.get()) + at, dst + p * kc * w, kc * w);
    else
      convert_run(reinterpret_cast<const float*>(packed.data.get()) + at, dst + p * kc * w, kc * w);
  }
}

const float* packed_fp32(const PackedMatrix& packed, int64_t k0, int64_t* stride) {
  if (packed.dtype != DType::fp32) return nullptr;
  *stride = packed.depth * packed.width;
  return reinterpret_cast<const float*>(packed.data.get()) + k0 * packed.width;
}

PackedMatrix pack_constant(const PanelSource& src, int64_t lanes, int64_t depth, int width) {
  PackedMatrix p;
  p.lanes = lanes;
  p.depth = depth;
  p.width = width;
  int64_t panels = (lanes + width - 1) / width, count = panels * depth * width;
  AlignedBlock<float> values = allocate_aligned<float>(size_t(count + kPanelPadding) * 4);
  if (!values) throw std::bad_alloc();
  std::fill(values.get() + count, values.get() + count + kPanelPadding, 0.0f);
  parallel_for(size_t(panels), 1, [&](size_t begin, size_t end) {
    pack_panels(src, int64_t(begin) * width, std::min<int64_t>(lanes, int64_t(end) * width) - int64_t(begin) * width,
                0, depth, width, values.get() + int64_t(begin) * depth * width);
  });
  // Values that are all fp16 values (fp16 weights widened to fp32 on the way
  // in) are kept as fp16: half the bytes to read, the same products.
  bool half = src.dtype == DType::fp16 || std::all_of(values.get(), values.get() + count, exactly_half);
  if (!half) {
    p.dtype = DType::fp32;
    p.data.reset(reinterpret_cast<uint8_t*>(values.release()));
    return p;
  }
  p.dtype = DType::fp16;
  p.data = allocate_aligned<uint8_t>(size_t(count + kPanelPadding) * 2);
  if (!p.data) throw std::bad_alloc();
  store_half_tile(values.get(), reinterpret_cast<uint16_t*>(p.data.get()), size_t(count + kPanelPadding));
  return p;
}

}  // namespace vorn::neural_engine::gemm
