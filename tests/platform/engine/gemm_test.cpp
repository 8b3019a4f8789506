// The product core against a float64 loop on sizes that sit on and beside
// every tile and block edge (rows around the tile height, columns around both
// vector widths and tile widths, K = 1 and K across several blocks), with
// fp16 and fp32 operands in plain and transposed layouts, constants packed
// ahead (stored as fp16 and as fp32), biases, and fp16/fp32 results. Both
// micro-kernels run where the CPU has them; without AVX-512 that one skips
// and says so, but its tile and block geometry still runs through the AVX2
// vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/gemm/tile_kernel.inl"
}  // namespace simd_avx2

namespace gemm {
namespace {

// A matrix stored as fp16 or fp32, row-major or transposed, holding values
// that are exact in its dtype; `at(r, c)` is the stored value.
struct Matrix {
  int64_t rows, cols;
  DType dtype;
  bool transposed;
  std::vector<uint16_t> half;
  std::vector<float> single;

  Matrix(int64_t r, int64_t c, DType d, bool t, std::mt19937& rng, bool exact_half = true)
      : rows(r), cols(c), dtype(d), transposed(t) {
    std::uniform_real_distribution<float> u(-1, 1);
    size_t n = size_t(r * c);
    if (d == DType::fp16) half.resize(n);
    else single.resize(n);
    for (size_t i = 0; i < n; ++i) {
      float v = u(rng);
      if (d == DType::fp16) half[i] = float_to_half(v);
      else single[i] = exact_half ? round_to_half(v) : v;
    }
  }
  MatrixView view() const {
    return {dtype == DType::fp16 ? static_cast<const void*>(half.data()) : single.data(), dtype,
            transposed ? 1 : cols, transposed ? rows : 1};
  }
  double at(int64_t r, int64_t c) const {
    size_t i = size_t(transposed ? c * rows + r : r * cols + c);
    return dtype == DType::fp16 ? half_to_float(half[i]) : single[i];
  }
};

struct Case {
  int64_t m, k, n;
};

// Runs one product and compares every element with the float64 loop.
void check(const MicroKernel& kernel, const Case& s, DType a_type, DType b_type, bool ta, bool tb, int pack,
           DType out_type, bool bias, std::mt19937& rng) {
  // pack: 0 none, 1 A ahead, 2 B ahead; fp32 constants of arbitrary values stay fp32.
  Matrix a(s.m, s.k, a_type, ta, rng, pack != 1), b(s.k, s.n, b_type, tb, rng, pack != 2);
  std::vector<float> row_bias(size_t(s.m)), col_bias(size_t(s.n));
  for (auto& v : row_bias) v = float(rng() % 7) - 3;
  for (auto& v : col_bias) v = float(rng() % 5) * 0.25f;
  PackedMatrix pa, pb;
  Operand oa{a.view()}, ob{b.view()};
  if (pack == 1) pa = pack_a(a.view(), s.m, s.k, kernel), oa.packed = &pa;
  if (pack == 2) pb = pack_b(b.view(), s.k, s.n, kernel), ob.packed = &pb;
  if (pack == 1) {
    EXPECT_EQ(pa.dtype, a_type);  // fp16 storage exactly when the values allow
  }
  if (pack == 2) {
    EXPECT_EQ(pb.dtype, b_type);
  }
  // The output sits in a wider buffer (row stride n + 3) to catch writes past a row.
  int64_t ld = s.n + 3;
  std::vector<uint16_t> out16(size_t(s.m * ld), 0x7E00);
  std::vector<float> out32(size_t(s.m * ld), 12345.0f);
  Output out{out_type == DType::fp16 ? static_cast<void*>(out16.data()) : out32.data(), out_type, ld, 1,
             bias ? row_bias.data() : nullptr, bias ? col_bias.data() : nullptr};
  multiply(s.m, s.k, s.n, oa, ob, out, kernel);
  size_t bad = 0;
  for (int64_t i = 0; i < s.m; ++i) {
    for (int64_t j = 0; j < ld; ++j) {
      size_t at = size_t(i * ld + j);
      double got = out_type == DType::fp16 ? half_to_float(out16[at]) : out32[at];
      if (j >= s.n) {  // padding untouched
        bool kept = out_type == DType::fp16 ? out16[at] == 0x7E00 : out32[at] == 12345.0f;
        if (!kept && bad++ < 3) ADD_FAILURE() << "wrote past row " << i << " at column " << j;
        continue;
      }
      // The biases are added one at a time: their sizes count, not their sum's.
      double want = bias ? double(row_bias[size_t(i)]) + col_bias[size_t(j)] : 0.0;
      double magnitude = bias ? std::fabs(row_bias[size_t(i)]) + std::fabs(col_bias[size_t(j)]) : 0.0;
      for (int64_t q = 0; q < s.k; ++q) {
        want += a.at(i, q) * b.at(q, j);
        magnitude += std::fabs(a.at(i, q) * b.at(q, j));
      }
      // fp32 accumulation error, plus one fp16 rounding of the result.
      double tol = 1e-6 * magnitude * std::sqrt(double(s.k) + 1) + 1e-30;
      if (out_type == DType::fp16) tol += std::fabs(want) * 0x1p-11 + 0x1p-25;
      if (!(std::fabs(got - want) <= tol) && bad++ < 3)
        ADD_FAILURE() << "C[" << i << "][" << j << "] = " << got << ", want " << want;
    }
  }
  EXPECT_EQ(bad, 0u);
}

// The AVX-512 kernel's tile (12 x 32) and blocks on 8-lane vectors: the
// blocking and packing it gets, on any CPU.
const MicroKernel& avx512_geometry() {
  const MicroKernel& wide = micro_kernel_avx512();
  static const MicroKernel kernel{"avx2 vectors in the avx512 geometry", wide.mr, wide.nr, wide.kc, wide.mc,
                                  simd_avx2::tile_kernel<12, 4>, nullptr, nullptr};
  return kernel;
}

struct KernelChoice {
  const char* name;
  const MicroKernel& (*get)();
  bool wide;  // needs the AVX-512 subsets the dispatch asks for
};
class GemmKernels : public ::testing::TestWithParam<KernelChoice> {
 protected:
  void SetUp() override {
    if (GetParam().wide && !cpu_has_avx512()) GTEST_SKIP() << "the CPU lacks AVX-512 F, BW, DQ or VL";
  }
};

TEST_P(GemmKernels, AwkwardSizesMatchFloat64) {
  std::mt19937 rng(7);
  const MicroKernel* kernel = &GetParam().get();
  int64_t mr = kernel->mr, nr = kernel->nr, kc = kernel->kc;
  // Rows around the tile height and the row-splitting threshold; columns
  // around 8, 16, nr and 2 nr; K of 1, a block plus one, several blocks.
  std::vector<Case> cases{{1, 1, 1},           {mr - 1, 1, 7},       {mr, 3, 8},          {mr + 1, 5, 9},
                          {2 * mr + 1, 17, 15}, {3, kc + 1, nr - 1},  {mr, kc, nr},        {5, 2 * kc + 3, nr + 1},
                          {9 * mr + 5, 40, 17}, {9 * mr, kc + 7, 2 * nr + 3}, {101, 2 * kc + 1, 33},
                          {4, 31, 3 * 2048 + 5}};
  for (const Case& s : cases) {
    SCOPED_TRACE(std::string(kernel->name) + " m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) +
                 " n=" + std::to_string(s.n));
    // Each layout, dtype, packing and output choice on each size, rotated
    // so every combination meets several shapes.
    for (int variant = 0; variant < 6; ++variant) {
      SCOPED_TRACE("variant " + std::to_string(variant));
      DType a_type = variant % 2 ? DType::fp16 : DType::fp32, b_type = variant % 3 ? DType::fp16 : DType::fp32;
      check(*kernel, s, a_type, b_type, variant & 2, variant & 4 || variant == 1, variant % 3,
            variant < 3 ? DType::fp16 : DType::fp32, variant >= 2, rng);
    }
  }
}

TEST_P(GemmKernels, FewColumnsStreamAPackedAhead) {
  // One to four columns against a packed A go through the narrow kernel:
  // rows around the panel height, K of 1 and past each unrolled step count,
  // A kept as fp16 and as fp32, B transposed or not, biases and both outputs.
  std::mt19937 rng(5);
  const MicroKernel* kernel = &GetParam().get();
  if (!kernel->narrow) GTEST_SKIP() << kernel->name << " has no narrow kernel";
  const int64_t mr = kernel->mr;
  for (int64_t n = 1; n <= kNarrowColumns; ++n) {
    for (Case s : std::vector<Case>{{1, 2, 0}, {mr + 1, 1, 0}, {mr - 1, 3, 0}, {mr + 1, 37, 0}, {5 * mr + 3, 1001, 0}}) {
      s.n = n;
      SCOPED_TRACE(std::string(kernel->name) + " m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) +
                   " n=" + std::to_string(n));
      for (int variant = 0; variant < 4; ++variant) {
        check(*kernel, s, variant % 2 ? DType::fp16 : DType::fp32, DType::fp16, false, variant & 2, 1,
              variant < 2 ? DType::fp16 : DType::fp32, variant == 1 || variant == 2, rng);
      }
    }
  }
}

TEST_P(GemmKernels, LargeProductSharesBlocksAcrossWorkers) {
  // Several column blocks of a shared packed B, several k-blocks, both
  // worker splits, with B packed ahead as fp16 (the weights of a conv).
  std::mt19937 rng(11);
  const MicroKernel* kernel = &GetParam().get();
  SCOPED_TRACE(kernel->name);
  check(*kernel, {130, 2100, 600}, DType::fp16, DType::fp16, false, false, 0, DType::fp16, false, rng);
  check(*kernel, {200, 700, 90}, DType::fp16, DType::fp16, false, true, 1, DType::fp16, true, rng);
  check(*kernel, {16, 1100, 700}, DType::fp16, DType::fp16, false, true, 2, DType::fp16, true, rng);
  // Many more row blocks than workers, taken one by one, the last one short.
  check(*kernel, {1000 + kernel->mr / 2, 300, 70}, DType::fp16, DType::fp32, false, false, 0, DType::fp16, true, rng);
  check(*kernel, {1500, 200, 9}, DType::fp32, DType::fp16, false, true, 1, DType::fp32, false, rng);
}

TEST(Gemm, EmptyDepthGivesTheBiasAndMismatchedPackingIsRefused) {
  std::vector<float> row_bias{1, 2}, col_bias{0.5f, 0.25f, 0.125f}, out(6, -1);
  multiply(2, 0, 3, {}, {}, {out.data(), DType::fp32, 3, 1, row_bias.data(), col_bias.data()});
  EXPECT_EQ(out, (std::vector<float>{1.5f, 1.25f, 1.125f, 2.5f, 2.25f, 2.125f}));

  std::vector<float> values(64, 1.0f);
  PackedMatrix packed = pack_a({values.data(), DType::fp32, 8, 1}, 8, 8, micro_kernel_avx2());
  EXPECT_EQ(packed.dtype, DType::fp16);  // fp32 values that are all fp16 values are kept in half the bytes
  Operand a{{}, &packed}, b{{values.data(), DType::fp32, 8, 1}};
  EXPECT_THROW(multiply(8, 4, 8, a, b, {out.data(), DType::fp32, 8, 1}, micro_kernel_avx2()), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Widths, GemmKernels,
                         ::testing::Values(KernelChoice{"avx2", micro_kernel_avx2, false},
                                           KernelChoice{"avx512_geometry_on_avx2", avx512_geometry, false},
                                           KernelChoice{"avx512", micro_kernel_avx512, true}),
                         [](const ::testing::TestParamInfo<KernelChoice>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gemm
}  // namespace vorn::neural_engine
