// Elementwise operations: the scalar definitions (the reference) and the
// tile functions the chain engine runs. Values of fp16, fp32 and bool tensors
// are computed in the float domain (bool as 0.0/1.0); int32 tensors in the
// int domain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

// One elementwise operation, as built from its row in elementwise_ops.inl.
struct ElementwiseDef {
  uint8_t arity = 0;       // operand tensors
  uint8_t param_count = 0; // float parameters taken from constants (epsilon, alpha, beta)
  const char* param_names[2] = {nullptr, nullptr};  // their names, in order
  bool int_domain = false; // accepts int32 operands
  bool bool_operands = false;  // logical operations: operands are bool
  bool bool_result = false;    // comparisons and logical operations
  bool costly = false;         // many cycles a value: worth a table over large fp16 tensors
  // The definition in the float domain: computes in fp32 (or exactly in double
  // then rounds to fp32, for the transcendental functions).
  float (*scalar)(const float* operands, const float* params) = nullptr;
  // The definition in the int domain; null where int32 is not accepted.
  int32_t (*scalar_int)(const int32_t* operands, const float* params) = nullptr;
};

// Null for operations that are not elementwise. cast, select and identity are
// elementwise with their own handling in the chain engine.
const ElementwiseDef* elementwise_def(MilOp op);
bool is_elementwise(MilOp op);

// Cast of one value between dtypes in the chain's domains: float-domain
// values for fp16/fp32/bool, int-domain values for int32.
uint32_t cast_value(uint32_t bits, DType from, DType to);

// Vectorised tile functions (one per instruction set). n is a multiple of 16;
// in[] and out are 64-byte aligned. With `round` the results are stored
// rounded to fp16. They return false when the operation has no vectorised
// form, and the caller uses the scalar definition.
using FloatTileFn = bool (*)(MilOp op, const float* const* in, float* out, size_t n, const float* params,
                             bool round);
bool float_tile_avx2(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round);
bool float_tile_avx512(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round);

// fp16 rounding of a tile in place, and conversions between fp16 memory and
// float tiles; n any count (tails handled).
void round_tile_to_half(float* values, size_t n);
void load_half_tile(const uint16_t* src, float* dst, size_t n);
void store_half_tile(const float* src, uint16_t* dst, size_t n);

// dst[i] = table[src[i]] for n fp16 values: a unary function of fp16 read
// from the table of its 65536 results (which holds one more padding entry,
// as the vector forms read 4 bytes at each index).
using HalfLookupFn = void (*)(const uint16_t* table, const uint16_t* src, uint16_t* dst, size_t n);
void lookup_half_avx2(const uint16_t* table, const uint16_t* src, uint16_t* dst, size_t n);
void lookup_half_avx512(const uint16_t* table, const uint16_t* src, uint16_t* dst, size_t n);
HalfLookupFn select_half_lookup();

// The float tile function of the width wide_vectors() picks, or
// null when `reference` asks for the scalar definitions only.
FloatTileFn select_float_tile(bool reference);

}  // namespace vorn::neural_engine
