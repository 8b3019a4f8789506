// The AMX tile units' part of the product core (tiles_amx.cpp, built with the
// AMX flags): call these only on a thread of a process that amx_usable() has
// cleared.
//
// The tile units multiply bf16 pairs and accumulate in fp32. An fp16 value v
// splits exactly into two bf16 values, hi (v rounded to bf16's 8-bit
// significand) and lo = v - hi (at most 3 significant bits, at least 2^-24 in
// magnitude: never a bf16 subnormal), so a·b = ah·bh + ah·bl + al·bh + al·bl
// with every product exact in fp32 (no product is below 2^-48, no fp32
// subnormal ever reaches the accumulators, which the units would flush). The
// four products summed in fp32 are the FMA path's arithmetic with another
// summation order. Infinities do not survive the split (inf - inf is NaN);
// the packing reports them, and such products stay on the FMA path.
//
// Operands are packed in blocks of 32 lanes by 32 k-steps, 4 KiB each: two
// 1 KiB tiles of hi values (lanes 0-15, 16-31), then two of lo values.
// - A (rows of C): tile row r holds row r's 32 steps.
// - B (columns of C): tile row r holds steps 2r and 2r + 1 of each of the 16
//   columns, interleaved (the units' pair layout).
#pragma once

#include <cstdint>

namespace vorn::neural_engine::gemm {

constexpr int kTileLanes = 32;        // rows of an A block, columns of a B block
constexpr int kTileSteps = 32;        // k-steps of a block
constexpr int64_t kTileBlockBytes = 4096;

// Loads the tile shapes the kernels use into this thread's tile configuration.
void configure_tiles();
// Gives this thread's tile state back (it is kept, and saved at every switch, until then).
void release_tiles();

// C[32 x 32] (fp32, row stride ldc floats) = A block row · B block column
// over `blocks` consecutive blocks of each, added to C when `accumulate`.
// Meanwhile brings `ahead` (blocks x 1 KiB, unless null) into L2.
void tile_product(int64_t blocks, const uint8_t* a, const uint8_t* b, float* c, int64_t ldc, bool accumulate,
                  const uint8_t* ahead);

// Splits 32 x 32 fp32 values, each an fp16 value, into one packed block: for
// A, values[r * 32 + s] is row r, step s; for B, values[s * 32 + col] is
// step s, column col. False when a value is infinite or NaN.
bool split_a_block(const float* values, uint8_t* block);
bool split_b_block(const float* values, uint8_t* block);
// The same from fp16 values read in place: row i of `values` (of `used`
// rows; zeros past them) is the `count` values at rows + i * stride, the
// rest zero.
bool split_a_block(const uint16_t* rows, int64_t stride, int used, int count, uint8_t* block);
bool split_b_block(const uint16_t* rows, int64_t stride, int used, int count, uint8_t* block);

}  // namespace vorn::neural_engine::gemm
