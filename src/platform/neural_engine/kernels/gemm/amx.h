// Products on the AMX tile units (the arithmetic and the packed layout are
// described in tiles_amx.h): the choice of products that go there, the
// packing of their operands, and the work split.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::gemm {

// A constant's tile layout, made once (the first product that needs it).
struct TileForm {
  std::once_flag made;
  AlignedBlock<uint8_t> blocks;
  bool finite = false;  // false: a value is infinite or NaN, and the form is not used
};

// The product is large enough in every dimension for the tile units to pay
// for packing and padding; a smaller one, or one with few columns (bound by
// reading A, which the tiles' layout doubles), stays on the FMA kernels.
bool suits_tiles(int64_t m, int64_t k, int64_t n);

// C = A · B on the tile units, any size: fp16 values on both sides (fp16
// views, or constants stored as fp16), none infinite or NaN. False, with
// nothing written, when the operands do not allow it (or amx_usable() is
// false).
bool multiply_on_tiles(int64_t m, int64_t k, int64_t n, const Operand& a, const Operand& b, const Output& c);

}  // namespace vorn::neural_engine::gemm
