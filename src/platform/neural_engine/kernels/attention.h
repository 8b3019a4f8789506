// The shapes and operands of one scaled_dot_product_attention step, shared
// by its reference loop (attention.cpp) and its vectorised kernel.
#pragma once

#include <cstdint>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

struct AttentionDims {
  int64_t batch, L, S, E, EV;
};

// query [batch, L, E], key [batch, S, E], value [batch, S, EV] and the
// result [batch, L, EV], all of `dtype` (fp16 or fp32); the mask (or null)
// read at b * mask_strides[0] + l * mask_strides[1] + s * mask_strides[2].
struct AttentionOperands {
  DType dtype;
  const void *query, *key, *value;
  void* out;
  const void* mask = nullptr;
  DType mask_dtype = DType::fp16;
  int64_t mask_strides[3] = {0, 0, 0};
  bool causal = false;  // keys past the query row's index are masked too
};

// Blocks of query rows per worker; keys and values converted once per batch
// entry (keys transposed), so a score row is a run of vector products over
// keys; an online softmax over blocks of keys. Memory per worker: the entry's
// keys and values in fp32, one block of scores and one fp32 output row per
// query row of a register group, never an L x S matrix or a whole score row.
// On the widest vectors the CPU has (attention_tile.inl).
void attention_fast(const AttentionDims& m, const AttentionOperands& o);

namespace simd_avx2 {
void attention_rows(const AttentionDims& m, const AttentionOperands& o);
}
namespace simd_avx512 {
void attention_rows(const AttentionDims& m, const AttentionOperands& o);  // run it only where wide_vectors()
}

}  // namespace vorn::neural_engine
