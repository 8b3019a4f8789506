// The engine's matrix-product core: C = A · B (+ bias) with fp32 accumulation,
// rounded once to the output dtype. Operands are fp16 or fp32 in any strided
// layout and are converted to fp32 while their panels are packed; a constant
// operand can be packed once ahead (kept in fp16 when its values allow, so a
// product with few columns reads half the bytes). Runs on the engine's worker
// pool with the widest micro-kernel the CPU has (AVX-512 or AVX2); where the
// CPU has AMX, large products of fp16 values go to its tile units (amx.h)
// with the same arithmetic.
//
// This is the entry point for every product of the engine: conv, matmul,
// linear, and inner products of other front ends.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/neural_engine/ir.h"
#include "platform/neural_engine/kernels/aligned_memory.h"

namespace vorn::neural_engine::gemm {

// Element (r, c) lives at element index r * row_stride + c * col_stride of
// data (fp16 or fp32).
struct MatrixView {
  const void* data = nullptr;
  DType dtype = DType::fp32;
  int64_t row_stride = 0, col_stride = 0;
};

// A register-tile kernel and the block sizes that suit it. The tile function
// computes one mr x nr block of C from an A panel (kc x mr, k-major) and a B
// panel (kc x nr, k-major, 64-byte aligned), adding to C when `accumulate`.
// The narrow function computes the mr x n block (n <= kNarrowColumns, row
// major) of one whole panel of a packed A (fp16 or fp32, all k steps) against
// B given k-major (b[s * n + j]); null where the kernel has none.
struct MicroKernel {
  const char* name;
  int mr, nr;
  int64_t kc, mc;  // depth of a block; rows of A kept in L2
  void (*tile)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate);
  void (*narrow)(int n, int64_t k, const void* a, DType dtype, const float* b, float* c);
  // The same rows with half the columns, taken for products no wider than it
  // (a 16-token block through a wide tile would be half padding); or null.
  const MicroKernel* half_width;
  // Products large enough and of fp16 values go to the AMX tile units; the
  // others, and the packing of constants, are this kernel's.
  bool tile_units = false;
};

// Up to this many columns, a product with a packed A streams A once through
// the narrow kernel instead of register tiles that would be mostly padding.
constexpr int64_t kNarrowColumns = 4;

const MicroKernel& micro_kernel_avx2();
const MicroKernel& micro_kernel_avx512();  // run it only where cpu_has_avx512()
const MicroKernel& micro_kernel_amx();     // the AVX-512 kernel with the tile units; only where amx_usable()
bool cpu_has_avx512();
// The CPU has AMX-BF16 (and AVX-512), the kernel lets this process use the
// tile data, and VORN_ENGINE_AMX does not switch them off. Asks the kernel
// once, on the first call.
bool amx_usable();
// AVX-512 with the tile units, AVX-512, or AVX2 (the build baseline): the
// widest the CPU has.
const MicroKernel& best_micro_kernel();

struct TileForm;  // amx.h

// A constant operand packed once for one micro-kernel: panels of `width`
// lanes (A: rows, width mr; B: columns, width nr), each holding `depth`
// k-steps of `width` values, the last panel padded with zeros.
struct PackedMatrix {
  int64_t lanes = 0, depth = 0;
  int width = 0;
  DType dtype = DType::fp32;  // fp16 when every value is exactly an fp16 value
  AlignedBlock<uint8_t> data;
  // For a kernel with tile units: the values again in the tiles' layout,
  // made by the first product that runs there (a constant that only meets
  // narrow products never pays for it).
  std::shared_ptr<TileForm> tiles;
};

// A is m x k, B is k x n.
PackedMatrix pack_a(const MatrixView& a, int64_t m, int64_t k, const MicroKernel& kernel = best_micro_kernel());
PackedMatrix pack_b(const MatrixView& b, int64_t k, int64_t n, const MicroKernel& kernel = best_micro_kernel());

// An operand: a view, or a matrix packed ahead by pack_a / pack_b for the
// same micro-kernel (the view is then not read).
struct Operand {
  MatrixView view;
  const PackedMatrix* packed = nullptr;
};

struct Output {
  void* data = nullptr;
  DType dtype = DType::fp32;
  int64_t row_stride = 0, col_stride = 1;
  const float* row_bias = nullptr;  // one per row of C, or null
  const float* col_bias = nullptr;  // one per column of C, or null
};

// C[m x n] = A[m x k] · B[k x n] + biases. k may be 0 (C is the bias).
void multiply(int64_t m, int64_t k, int64_t n, const Operand& a, const Operand& b, const Output& c,
              const MicroKernel& kernel = best_micro_kernel());

}  // namespace vorn::neural_engine::gemm
