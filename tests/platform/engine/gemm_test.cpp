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
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/gemm/amx.h"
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

// Runs one product and compares every element with the float64 loop; with
// `on_tiles`, straight on the AMX tile units whatever its size.
void check(const MicroKernel& kernel, const Case& s, DType a_type, DType b_type, bool ta, bool tb, int pack,
           DType out_type, bool bias, std::mt19937& rng, bool on_tiles = false) {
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
  if (on_tiles) EXPECT_TRUE(multiply_on_tiles(s.m, s.k, s.n, oa, ob, out));
  else multiply(s.m, s.k, s.n, oa, ob, out, kernel);
  // The operands row-major in float64 (A) and column-major (B), read once:
  // the loop below is then a plain dot product.
  std::vector<double> a64(size_t(s.m * s.k)), b64(size_t(s.k * s.n));
  for (int64_t i = 0; i < s.m; ++i)
    for (int64_t q = 0; q < s.k; ++q) a64[size_t(i * s.k + q)] = a.at(i, q);
  for (int64_t q = 0; q < s.k; ++q)
    for (int64_t j = 0; j < s.n; ++j) b64[size_t(j * s.k + q)] = b.at(q, j);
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
      const double *ar = &a64[size_t(i * s.k)], *bc = &b64[size_t(j * s.k)];
      for (int64_t q = 0; q < s.k; ++q) {
        want += ar[q] * bc[q];
        magnitude += std::fabs(ar[q] * bc[q]);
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

enum class Needs { avx2, avx512, amx };

struct KernelChoice {
  const char* name;
  const MicroKernel& (*get)();
  Needs needs;  // what the dispatch asks of the CPU before choosing it
};

class GemmKernels : public ::testing::TestWithParam<KernelChoice> {
 protected:
  void SetUp() override {
    if (GetParam().needs == Needs::avx512 && !cpu_has_avx512()) GTEST_SKIP() << "the CPU lacks AVX-512 F, BW, DQ or VL";
    if (GetParam().needs == Needs::amx && !amx_usable())
      GTEST_SKIP() << "no AMX-BF16 here, or the kernel refused the tile data, or VORN_ENGINE_AMX=0";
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

// C (fp32, m x n) against the float64 loop over the stored values: NaN where
// it gives NaN, the same infinity where it gives one, else within the fp32
// accumulation's error.
void expect_float64_result(const std::vector<float>& got, const Matrix& a, const Matrix& b) {
  size_t bad = 0;
  for (int64_t i = 0; i < a.rows; ++i)
    for (int64_t j = 0; j < b.cols; ++j) {
      double want = 0, magnitude = 0;
      for (int64_t q = 0; q < a.cols; ++q) {
        want += a.at(i, q) * b.at(q, j);
        magnitude += std::fabs(a.at(i, q) * b.at(q, j));
      }
      const double g = got[size_t(i * b.cols + j)];
      const bool ok = std::isnan(want)   ? std::isnan(g)
                      : std::isinf(want) ? g == want
                                         : std::fabs(g - want) <= 1e-6 * magnitude * std::sqrt(double(a.cols));
      if (!ok && bad++ < 3) ADD_FAILURE() << "C[" << i << "][" << j << "] = " << g << ", want " << want;
    }
  EXPECT_EQ(bad, 0u);
}

Matrix half_matrix(int64_t rows, int64_t cols, std::mt19937& rng) { return Matrix(rows, cols, DType::fp16, false, rng); }

class GemmTiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!amx_usable()) GTEST_SKIP() << "no AMX-BF16 here, or the kernel refused the tile data, or VORN_ENGINE_AMX=0";
  }
  std::mt19937 rng{13};
};

TEST_F(GemmTiles, RaggedShapesMatchFloat64) {
  // The tile units alone, on sizes the dispatch would not send them: edges
  // of the 32 x 32 blocks, more than one 256-step pass, more than one
  // 256 x 256 region each way; both layouts of each operand, constants
  // packed ahead (A in 12-row panels), biases, both outputs.
  const std::vector<Case> cases{{1, 1, 1}, {31, 33, 17}, {33, 65, 47}, {64, 64, 64}, {40, 300, 95}, {270, 20, 260}};
  for (const Case& s : cases) {
    SCOPED_TRACE("m=" + std::to_string(s.m) + " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n));
    for (int variant = 0; variant < 6; ++variant) {
      SCOPED_TRACE("variant " + std::to_string(variant));
      check(micro_kernel_amx(), s, DType::fp16, DType::fp16, variant & 1, variant & 2, variant % 3,
            variant < 3 ? DType::fp16 : DType::fp32, variant >= 2, rng, true);
    }
  }
}

TEST_F(GemmTiles, TenBitIntegersComeOutExact) {
  // Integers of up to 9 bits and a sign times a power of two: most need a lo
  // part, and 64 of their products sum exactly in fp32, so every path with
  // exact products and fp32 sums (all four of hi·hi, hi·lo, lo·hi, lo·lo)
  // gives the float64 result to the bit. Scales 2^-24 make every value an
  // fp16 subnormal, and the products as small as 2^-48.
  const int64_t m = 40, k = 64, n = 36;
  for (const auto& [a_scale, b_scale] : {std::pair{0x1p-24, 0x1p-24}, {0x1p-24, 1.0}, {1.0, 1.0}, {32.0, 32.0}}) {
    SCOPED_TRACE("scales " + std::to_string(a_scale) + ", " + std::to_string(b_scale));
    Matrix a = half_matrix(m, k, rng), b = half_matrix(k, n, rng);
    for (auto& v : a.half) v = float_to_half(float(int(rng() % 1023) - 511) * float(a_scale));
    for (auto& v : b.half) v = float_to_half(float(int(rng() % 1023) - 511) * float(b_scale));
    std::vector<float> out(size_t(m * n));
    ASSERT_TRUE(multiply_on_tiles(m, k, n, {a.view()}, {b.view()}, {out.data(), DType::fp32, n, 1}));
    size_t bad = 0;
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double want = 0;
        for (int64_t q = 0; q < k; ++q) want += a.at(i, q) * b.at(q, j);
        if (out[size_t(i * n + j)] != want && bad++ < 3)
          ADD_FAILURE() << "C[" << i << "][" << j << "] = " << out[size_t(i * n + j)] << ", want " << want;
      }
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(GemmTiles, ExtremeValuesSplitExactly) {
  // Subnormals (products down to 2^-48, which the units must not flush),
  // values beside 65504 (hi rounds up to 65536), both zeros, values one ulp
  // beside a bf16 value. Row 0 of A and column 0 of B hold only subnormals
  // and zeros, so C[0][0] is a sum of tiny products alone.
  const uint16_t specials[] = {0x0001, 0x8001, 0x03FF, 0x83FF, 0x0200, 0x0401, 0x7BFF, 0xFBFF,
                               0x7BFE, 0x0000, 0x8000, 0x3C01, 0x3BFF, 0xC3FD, 0x5A5A};
  const int64_t m = 37, k = 70, n = 35;
  Matrix a = half_matrix(m, k, rng), b = half_matrix(k, n, rng);
  for (auto& v : a.half) v = specials[rng() % std::size(specials)];
  for (auto& v : b.half) v = specials[rng() % std::size(specials)];
  for (int64_t q = 0; q < k; ++q) {
    a.half[size_t(q)] = uint16_t((rng() & 0x8000) | (rng() % 0x400));
    b.half[size_t(q * n)] = uint16_t((rng() & 0x8000) | (rng() % 0x400));
  }
  std::vector<float> out(size_t(m * n));
  ASSERT_TRUE(multiply_on_tiles(m, k, n, {a.view()}, {b.view()}, {out.data(), DType::fp32, n, 1}));
  EXPECT_NE(out[0], 0.0f);
  expect_float64_result(out, a, b);
}

TEST_F(GemmTiles, InfinityAndNaNStayOnTheFmaPath) {
  // An infinity does not survive the split (its lo part would be inf - inf):
  // the tile units refuse such operands, and the dispatch hands the product
  // (large enough for the units) to the FMA path and its rules: inf·x is
  // inf, inf·0 is NaN, NaN spreads.
  const int64_t m = 64, k = 1024, n = 64;
  Matrix a = half_matrix(m, k, rng), b = half_matrix(k, n, rng), clean_a = a, clean_b = b;
  a.half[size_t(3 * k + 5)] = 0x7C00;
  a.half[size_t(7 * k + 9)] = 0x7E00;
  b.half[size_t(5 * n + 2)] = 0x0000;
  b.half[size_t(20 * n + 11)] = 0xFC00;
  std::vector<float> out(size_t(m * n));
  const Output o{out.data(), DType::fp32, n, 1};
  EXPECT_FALSE(multiply_on_tiles(m, k, n, {a.view()}, {clean_b.view()}, o));
  EXPECT_FALSE(multiply_on_tiles(m, k, n, {clean_a.view()}, {b.view()}, o));
  PackedMatrix packed = pack_a(a.view(), m, k, micro_kernel_amx());
  for (int twice = 0; twice < 2; ++twice)  // the second time from the constant's kept verdict
    EXPECT_FALSE(multiply_on_tiles(m, k, n, {{}, &packed}, {clean_b.view()}, o));
  multiply(m, k, n, {{}, &packed}, {b.view()}, o, micro_kernel_amx());
  expect_float64_result(out, a, b);
}

TEST_F(GemmTiles, ConcurrentFirstUsesOfAConstantShareOneForm) {
  // Two threads meet a freshly packed constant at once: one makes its tile
  // form, both products use it, then a third use finds it made.
  const int64_t m = 96, k = 100, n = 80;
  Matrix a = half_matrix(m, k, rng), b = half_matrix(k, n, rng);
  PackedMatrix packed = pack_a(a.view(), m, k, micro_kernel_amx());
  std::vector<float> out[3];
  bool ran[3] = {};
  auto run = [&](int i) {
    out[i].assign(size_t(m * n), 0.0f);
    ran[i] = multiply_on_tiles(m, k, n, {{}, &packed}, {b.view()}, {out[i].data(), DType::fp32, n, 1});
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  run(2);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("use " + std::to_string(i));
    EXPECT_TRUE(ran[i]);
    expect_float64_result(out[i], a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, GemmKernels,
                         ::testing::Values(KernelChoice{"avx2", micro_kernel_avx2, Needs::avx2},
                                           KernelChoice{"avx512_geometry_on_avx2", avx512_geometry, Needs::avx2},
                                           KernelChoice{"avx512", micro_kernel_avx512, Needs::avx512},
                                           KernelChoice{"amx", micro_kernel_amx, Needs::amx}),
                         [](const ::testing::TestParamInfo<KernelChoice>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gemm
}  // namespace vorn::neural_engine
