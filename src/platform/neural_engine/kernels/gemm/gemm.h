// The engine's matrix-product core: C = A · B (+ bias) with fp32 accumulation,
// rounded once to the output dtype. Operands are fp16 or fp32 in any strided
// layout and are converted to fp32 while their panels are packed; a constant
// operand can be packed once ahead (kept in fp16 when its values allow, so a
// product with few columns reads half the bytes). Runs on the engine's worker
// pool with the widest micro-kernel the CPU has (AVX-512 or AVX2).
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
};

// Up to this many columns, a product with a packed A streams A once through
// the narrow kernel instead of register tiles that would be mostly padding.
constexpr int64_t kNarrowColumns = 4;

const MicroKernel& micro_kernel_avx2();
const MicroKernel& micro_kernel_avx512();  // run it only where cpu_has_avx512()
bool cpu_has_avx512();
// AVX-512 when the CPU has it, else AVX2 (the build baseline).
const MicroKernel& best_micro_kernel();

// A constant operand packed once for one micro-kernel: panels of `width`
// lanes (A: rows, width mr; B: columns, width nr), each holding `depth`
// k-steps of `width` values, the last panel padded with zeros.
struct PackedMatrix {
  int64_t lanes = 0, depth = 0;
  int width = 0;
  DType dtype = DType::fp32;  // fp16 when every value is exactly an fp16 value
  AlignedBlock<uint8_t> data;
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
