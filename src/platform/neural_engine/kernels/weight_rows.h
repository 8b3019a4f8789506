// Products of activation rows against a constant weight, the form converters
// give linear and matmul: out[r, o] = sum_k x[r, k] w[o, k] + bias[o] over
// row-major x [rows, depth] and out [rows, outputs].
//
// They are taken transposed, out^T = W · x^T: the weight is then the product
// core's left operand, packed once at load in slices of its rows, and the
// work splits over those many rows. A sequence of a few hundred tokens taken
// the other way round is one or two row blocks of the core, which leaves all
// but one worker idle. x is staged transposed first; each slice's product
// lands in fp32 scratch, and the worker that computed it writes it back
// transposed with the bias and the stages applied, rounding once.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine {

// Activation rows: row r at element r * row_stride of data (fp16 or fp32).
struct WeightRowsInput {
  const void* data;
  DType dtype;
  int64_t row_stride;
};

// What the write-back applies after the bias, in order, before its one
// rounding: a unary elementwise operation of the float domain with its
// parameters, or add: the residual.
struct RowStage {
  MilOp op;
  float params[2];
};
inline constexpr size_t kMaxRowStages = 4;

// Whether `op` can be a stage other than the residual add: a unary
// elementwise operation of the float domain (cast excepted).
bool unary_float_stage(MilOp op);

// Result rows: row r at element r * row_stride of data (fp16 or fp32);
// bias (fp32, one per output) or null; the stages and the residual they
// add (laid out as the result).
struct WeightRowsOutput {
  void* data;
  DType dtype;
  int64_t row_stride;
  const float* bias = nullptr;
  const RowStage* stages = nullptr;
  size_t stage_count = 0;
  const void* residual = nullptr;
  DType residual_dtype = DType::fp16;
};

// Up to this many rows a product against a constant weight takes this path;
// past it the core's own split over row blocks keeps every worker busy.
constexpr int64_t kWeightRowsLimit = 512;

class WeightRows {
 public:
  // Element (o, k) of the weight is element (o, k) of `weight`.
  WeightRows(const gemm::MatrixView& weight, int64_t outputs, int64_t depth);

  int64_t outputs() const { return outputs_; }
  int64_t depth() const { return depth_; }

  // The fp32 scratch a run of `rows` rows of a product of this shape needs.
  static uint64_t scratch_bytes(int64_t rows, int64_t outputs, int64_t depth);
  void run(const WeightRowsInput& x, int64_t rows, const WeightRowsOutput& out, float* scratch) const;

 private:
  // The weight's rows in two slices per worker, each packed once.
  struct Slice {
    int64_t first, count;
    gemm::PackedMatrix weight;
  };
  int64_t outputs_, depth_;
  std::vector<Slice> slices_;
};

}  // namespace vorn::neural_engine
