// The conv write-back's stages. The vector form follows the chain kernel's
// definitions of relu, relu6, clip and leaky_relu operation for operation
// (NaN passes through, relu of -0 is +0), so that a fused stage gives what
// the separate step would have given to the same fp32 value. It runs on the
// build baseline (AVX2, F16C): it touches each result once, next to the
// taps' many multiplies.
#include "platform/neural_engine/kernels/conv_epilogue.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {

std::vector<ConvStage> conv_stages(const Plan& plan, const PlanStep& step, size_t geometry_ints) {
  std::vector<ConvStage> stages;
  if (step.ints.size() < geometry_ints) fail_step(step, "missing parameters");
  size_t count = step.ints.size() - geometry_ints;
  if (count > kMaxConvStages || step.floats.size() != 2 * count) fail_step(step, "malformed write-back stages");
  bool residual = false;
  for (size_t i = 0; i < count; ++i) {
    ConvStage s;
    int64_t code = step.ints[geometry_ints + i];
    if (code < int64_t(ConvStageKind::clip) || code > int64_t(ConvStageKind::residual))
      fail_step(step, "unknown write-back stage " + std::to_string(code));
    s.kind = ConvStageKind(code);
    s.a = step.floats[2 * i];
    s.b = step.floats[2 * i + 1];
    if (s.kind == ConvStageKind::residual) {
      if (residual) fail_step(step, "more than one residual stage");
      residual = true;
    }
    stages.push_back(s);
  }
  if (residual != has_operand(step, 3) || step.inputs.size() > 4) fail_step(step, "residual operand");
  if (residual) {
    const PlanTensor& r = operand(plan, step, 3);
    const PlanTensor& y = plan.tensors[step.output];
    if (r.shape != y.shape || (r.dtype != DType::fp16 && r.dtype != DType::fp32))
      fail_step(step, "the residual must be fp16 or fp32 of the result's shape");
    if (step.inputs[3] == step.output) fail_step(step, "the residual is the result");
  }
  return stages;
}

namespace {

float clip(float x, float lo, float hi) {
  if (std::isnan(x)) return x;
  float m = x > lo ? x : lo;
  return hi < m ? hi : m;
}

}  // namespace

float finish_value(float v, const ConvEpilogue& e, int64_t at) {
  for (const ConvStage& s : e.stages) {
    switch (s.kind) {
      case ConvStageKind::clip: v = clip(v, s.a, s.b); break;
      case ConvStageKind::leaky: v = v >= 0.0f ? v : s.a * v; break;
      case ConvStageKind::residual: v += read_float(e.residual, e.residual_dtype, at); break;
    }
  }
  return v;
}

namespace {

// Eight values through the stages; r the residual's eight (unread when none).
inline __m256 finish8(__m256 v, const ConvEpilogue& e, const void* r) {
  for (const ConvStage& s : e.stages) {
    switch (s.kind) {
      case ConvStageKind::clip: {
        __m256 m = _mm256_min_ps(_mm256_set1_ps(s.b), _mm256_max_ps(v, _mm256_set1_ps(s.a)));
        v = _mm256_blendv_ps(m, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        break;
      }
      case ConvStageKind::leaky:
        v = _mm256_blendv_ps(_mm256_mul_ps(_mm256_set1_ps(s.a), v), v,
                             _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ));
        break;
      case ConvStageKind::residual:
        v = _mm256_add_ps(v, e.residual_dtype == DType::fp16
                                 ? _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(r)))
                                 : _mm256_loadu_ps(static_cast<const float*>(r)));
        break;
    }
  }
  return v;
}

inline void store8(__m256 v, DType dtype, void* to) {
  if (dtype == DType::fp16)
    _mm_storeu_si128(static_cast<__m128i*>(to), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  else
    _mm256_storeu_ps(static_cast<float*>(to), v);
}

// A plain conv's run into fp16 (bias and rounding), n >= 8; the last eight
// overlap, as each value is finished from acc alone.
inline void finish_plain_half(const float* acc, int64_t n, float bias, uint16_t* out) {
  const __m256 b = _mm256_set1_ps(bias);
  for (int64_t i = 0;; i += 8) {
    i = std::min(i, n - 8);
    __m256 v = _mm256_add_ps(_mm256_loadu_ps(acc + i), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    if (i + 8 == n) return;
  }
}

// The stages decoded into locals, which the stores of results (through a
// byte pointer, which may alias anything) cannot force to be read again.
// The stage lists of most converted models get loops of their own, with no
// choice made per vector: a clip alone (relu, relu6, clip) and a residual
// add followed by a clip (the end of a residual block).
enum class StagePattern { any, clip, residual_clip };

struct Stages {
  int count = 0;
  StagePattern pattern = StagePattern::any;
  ConvStageKind kind[kMaxConvStages];
  __m256 a[kMaxConvStages], b[kMaxConvStages];
  explicit Stages(const ConvEpilogue& e) {
    for (const ConvStage& s : e.stages) {
      kind[count] = s.kind;
      a[count] = _mm256_set1_ps(s.a);
      b[count] = _mm256_set1_ps(s.b);
      ++count;
    }
    if (count == 1 && kind[0] == ConvStageKind::clip) pattern = StagePattern::clip;
    if (count == 2 && kind[0] == ConvStageKind::residual && kind[1] == ConvStageKind::clip)
      pattern = StagePattern::residual_clip;
  }
};

// max first, so that -0 gives +0 as relu does; a NaN passes through.
inline __m256 clip8(__m256 v, __m256 lo, __m256 hi) {
  return _mm256_blendv_ps(_mm256_min_ps(hi, _mm256_max_ps(v, lo)), v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

inline __m256 residual8(const uint8_t* res, bool half) {
  return half ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(res)))
              : _mm256_loadu_ps(reinterpret_cast<const float*>(res));
}

// Eight values at run position i through the stages.
template <StagePattern P>
inline __m256 finish_stages(__m256 v, const Stages& st, const uint8_t* res, bool half_r, int64_t i) {
  const int64_t r_size = half_r ? 2 : 4;
  if constexpr (P == StagePattern::clip) return clip8(v, st.a[0], st.b[0]);
  if constexpr (P == StagePattern::residual_clip)
    return clip8(_mm256_add_ps(v, residual8(res + i * r_size, half_r)), st.a[1], st.b[1]);
  for (int s = 0; s < st.count; ++s) {
    switch (st.kind[s]) {
      case ConvStageKind::clip: v = clip8(v, st.a[s], st.b[s]); break;
      case ConvStageKind::leaky:
        v = _mm256_blendv_ps(_mm256_mul_ps(st.a[s], v), v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ));
        break;
      case ConvStageKind::residual: v = _mm256_add_ps(v, residual8(res + i * r_size, half_r)); break;
    }
  }
  return v;
}

// A run of n >= 8 through the stages; the last eight overlap, as each value
// is finished from acc alone.
template <StagePattern P>
void finish_pattern(const float* acc, int64_t n, float bias, const Stages& st, const ConvEpilogue& e, void* y,
                    DType y_dtype, int64_t at) {
  const __m256 b = _mm256_set1_ps(bias);
  const bool half_y = y_dtype == DType::fp16, half_r = e.residual_dtype == DType::fp16;
  auto* out = static_cast<uint8_t*>(y) + at * (half_y ? 2 : 4);
  const auto* res = e.residual ? static_cast<const uint8_t*>(e.residual) + at * (half_r ? 2 : 4) : nullptr;
  for (int64_t i = 0;; i += 8) {
    i = std::min(i, n - 8);
    const __m256 v = finish_stages<P>(_mm256_add_ps(_mm256_loadu_ps(acc + i), b), st, res, half_r, i);
    if (half_y)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2),
                       _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    else
      _mm256_storeu_ps(reinterpret_cast<float*>(out + i * 4), v);
    if (i + 8 == n) return;
  }
}

inline void finish_long(const float* acc, int64_t n, float bias, const Stages& st, const ConvEpilogue& e, void* y,
                        DType y_dtype, int64_t at) {
  switch (st.pattern) {
    case StagePattern::clip: return finish_pattern<StagePattern::clip>(acc, n, bias, st, e, y, y_dtype, at);
    case StagePattern::residual_clip:
      return finish_pattern<StagePattern::residual_clip>(acc, n, bias, st, e, y, y_dtype, at);
    case StagePattern::any: return finish_pattern<StagePattern::any>(acc, n, bias, st, e, y, y_dtype, at);
  }
}

}  // namespace

void finish_run(const float* acc, int64_t n, float bias, const ConvEpilogue& e, void* y, DType y_dtype, int64_t at) {
  if (e.stages.empty() && y_dtype == DType::fp16 && n >= 8)
    return finish_plain_half(acc, n, bias, static_cast<uint16_t*>(y) + at);
  if (n >= 8) return finish_long(acc, n, bias, Stages(e), e, y, y_dtype, at);
  const __m256 b = _mm256_set1_ps(bias);
  const size_t y_size = y_dtype == DType::fp16 ? 2 : 4, r_size = e.residual_dtype == DType::fp16 ? 2 : 4;
  auto* out = static_cast<uint8_t*>(y) + at * int64_t(y_size);
  const auto* res = e.residual ? static_cast<const uint8_t*>(e.residual) + at * int64_t(r_size) : nullptr;
  // A short run through the same vector code, by way of buffers of eight.
  alignas(32) float a[8] = {}, r[8] = {};
  alignas(32) uint8_t o[32];
  for (int64_t k = 0; k < n; ++k) a[k] = acc[k];
  if (res) std::memcpy(r, res, size_t(n) * r_size);
  store8(finish8(_mm256_add_ps(_mm256_load_ps(a), b), e, r), y_dtype, o);
  std::memcpy(out, o, size_t(n) * y_size);
}

void conv_write_tile(const ConvShape& c, const ConvPlanes& p, const float* acc, int64_t pitch, int64_t rows,
                     int64_t co, int64_t p0, int64_t count, int64_t o0, int64_t row0, int64_t col0, int64_t n,
                     const ConvTarget& out) {
  const int64_t outs = c.out_size(), cols = p.cols_of(c, col0);
  const int64_t first = (n * c.cout + co) * outs + (o0 * c.out[1] + row0) * c.out[2] + col0;
  const bool plain = out.epilogue->stages.empty() && out.dtype == DType::fp16;
  const Stages stages(*out.epilogue);
  int64_t o1 = p0 / p.wq, o2 = p0 % p.wq;
  for (int64_t q = p0; q < p0 + count; q += p.wq - o2, o2 = 0, ++o1) {
    const int64_t len = std::min(cols, o2 + p0 + count - q) - o2;
    if (len <= 0) continue;
    const int64_t at = first + o1 * c.out[2] + o2;
    if (plain && len >= 8) {
      for (int64_t r = 0; r < rows; ++r)
        finish_plain_half(acc + r * pitch + (q - p0), len, out.bias ? out.bias[co + r] : 0.0f,
                          static_cast<uint16_t*>(out.y) + at + r * outs);
      continue;
    }
    for (int64_t r = 0; r < rows; ++r) {
      const float* from = acc + r * pitch + (q - p0);
      const float bias = out.bias ? out.bias[co + r] : 0.0f;
      if (len >= 8)
        finish_long(from, len, bias, stages, *out.epilogue, out.y, out.dtype, at + r * outs);
      else
        finish_run(from, len, bias, *out.epilogue, out.y, out.dtype, at + r * outs);
    }
  }
}

}  // namespace vorn::neural_engine
