// Softmax and layer norm over the channels of fp16 data laid out
// [len, inner] (a [1, C, 1, S] tensor normalised over C has len = C and
// inner = S): each of `cols` adjacent columns is normalised over `len` rows
// that lie `inner` elements apart. The vectors run along the columns, so
// every load is contiguous, and memory is read twice: once for the
// statistics, once to write the result.
#pragma once

#include <cstdint>

namespace vorn::neural_engine {

struct ColumnNorms {
  int lanes;
  int64_t max_cols;  // most columns one call takes; softmax's cols must be a multiple of lanes
  void (*softmax)(const uint16_t* in, uint16_t* out, int64_t len, int64_t inner, int64_t cols);
  // (x - mean) / sqrt(var + eps) * gamma[row] + beta[row], biased variance;
  // gamma and beta may be null. Here cols may be any count up to max_cols:
  // the last cols % lanes columns take the vector's arithmetic in scalars,
  // bit for bit.
  void (*layer_norm)(const uint16_t* in, uint16_t* out, int64_t len, int64_t inner, int64_t cols, float eps,
                     const float* gamma, const float* beta);
  // Layer norm along `rows` contiguous rows of `len` values each, gamma and
  // beta one per value of a row.
  void (*layer_norm_rows)(const uint16_t* in, uint16_t* out, int64_t rows, int64_t len, float eps, const float* gamma,
                          const float* beta);
  // Softmax along `rows` contiguous rows of `len` values; `scratch` holds len floats.
  void (*softmax_rows)(const uint16_t* in, uint16_t* out, int64_t rows, int64_t len, float* scratch);
};

const ColumnNorms& column_norms_avx2();
const ColumnNorms& column_norms_avx512();  // only where wide_vectors() allows
// The variant wide_vectors() picks.
const ColumnNorms& column_norms();

}  // namespace vorn::neural_engine
