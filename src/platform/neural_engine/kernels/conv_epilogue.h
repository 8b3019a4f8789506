// What a conv's write-back applies after the bias when the compiler has moved
// the elementwise steps that only finish the conv's result into the conv:
// clips (relu, relu6, clip), leaky relu and one add of a tensor of the
// result's shape, in program order, in fp32 before the one rounding.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

// Stage codes as the step stores them, one int each after the conv's
// geometry, with two floats each (clip: low, high; leaky: alpha, 0;
// residual: 0, 0). The residual is operand 3.
enum class ConvStageKind : int64_t { clip = 1, leaky = 2, residual = 3 };
inline constexpr size_t kMaxConvStages = 4;

struct ConvStage {
  ConvStageKind kind = ConvStageKind::clip;
  float a = 0.0f, b = 0.0f;
};

struct ConvEpilogue {
  std::vector<ConvStage> stages;
  const void* residual = nullptr;  // laid out as the result
  DType residual_dtype = DType::fp16;
};

// The stages of a conv step whose geometry takes `geometry_ints` ints;
// throws KernelError when they are malformed or the residual operand does
// not match the result.
std::vector<ConvStage> conv_stages(const Plan& plan, const PlanStep& step, size_t geometry_ints);

// One value through the stages (the reference path); `at` indexes the residual.
float finish_value(float v, const ConvEpilogue& e, int64_t at);

// acc[0, n) plus bias through the stages into y[at, at + n), rounded once
// to y's dtype (fp16 or fp32).
void finish_run(const float* acc, int64_t n, float bias, const ConvEpilogue& e, void* y, DType y_dtype, int64_t at);

// Where a conv's results go: image n's result starts at element n * cout * out_size.
struct ConvTarget {
  void* y;
  DType dtype;
  const float* bias;  // per output channel, or null
  const ConvEpilogue* epilogue;
};

// Positions [p0, p0 + count) of the band from output row row0 and the
// column run from output column col0 of output depth o0 (conv_shape.h) of
// output channels [co, co + rows) of image n, from acc (row r at acc + r *
// pitch): each row of the run's first p.cols_of(col0) positions of pitch wq
// are results.
void conv_write_tile(const ConvShape& c, const ConvPlanes& p, const float* acc, int64_t pitch, int64_t rows,
                     int64_t co, int64_t p0, int64_t count, int64_t o0, int64_t row0, int64_t col0, int64_t n,
                     const ConvTarget& out);

}  // namespace vorn::neural_engine
