// Both instruction-set variants of the tile functions against the scalar
// definitions, op by op, on fp16-valued inputs including zeros, signed zeros,
// large magnitudes, values next to tan's poles, infinities and NaN, and a few
// fp32 values beyond the fp16 range. A CPU without AVX-512 skips that
// variant and says so; its logic is the same text as the AVX2 variant's.
#include <cstdlib>
#include <memory>

#include "platform/engine/engine_test_util.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::test {
namespace {

struct Aligned {
  explicit Aligned(size_t n) : data(static_cast<float*>(std::aligned_alloc(64, n * 4)), &std::free) {}
  std::unique_ptr<float, decltype(&std::free)> data;
  float* get() { return data.get(); }
};

std::vector<float> operand_values(size_t n, uint32_t seed, MilOp op) {
  std::vector<float> v = to_float(random_half(n, 80, seed));
  // 355 and -710 lie next to multiples of pi; 1.5703125 to 54304 are the
  // fp16 values nearest the odd multiples of pi/2 (tan's poles).
  const float specials[] = {0.0f,      -0.0f,  INFINITY, -INFINITY,     NAN,           65504.0f,
                            -65504.0f, 1e-7f,  -88.0f,   90.0f,         355.0f,        -710.0f,
                            177.5f,    -532.5f, 887.5f,  -1.5703125f,   1.5712890625f, 26.703125f,
                            -23.5625f, 54304.0f, -42944.0f, 1e30f,     -3e38f,        131000.0f};
  for (size_t i = 0; i < std::size(specials); ++i) v[i * 7 % n] = specials[i];
  bool positive = op == MilOp::log || op == MilOp::rsqrt || op == MilOp::sqrt || op == MilOp::pow;
  if (positive)
    for (size_t i = 20; i < n; ++i) v[i] = std::fabs(v[i]);
  return v;
}

struct Variant {
  const char* name;
  FloatTileFn fn;
  bool wide;
};
class SimdPaths : public ::testing::TestWithParam<Variant> {};

TEST_P(SimdPaths, EveryVectorisedOperationMatchesItsScalarDefinition) {
  const Variant& v = GetParam();
  // The same subsets the engine's dispatch asks for.
  if (v.wide && !gemm::cpu_has_avx512()) GTEST_SKIP() << "the CPU lacks AVX-512 F, BW, DQ or VL";
  const size_t n = 256;
  const float params[2] = {0.25f, 3.0f};
  for (size_t i = 0; i < size_t(MilOp::count); ++i) {
    MilOp op = MilOp(i);
    const ElementwiseDef* def = elementwise_def(op);
    if (!def) continue;
    SCOPED_TRACE(std::string(v.name) + " " + mil_op_name(op));
    Aligned a(n), b(n), c(n), out(n);
    auto va = operand_values(n, 1 + uint32_t(i), op), vb = operand_values(n, 100 + uint32_t(i), op);
    auto vc = operand_values(n, 200 + uint32_t(i), op);
    if (op == MilOp::pow) std::fill(vb.begin(), vb.begin() + long(n / 2), -0.5f);  // the norms' exponent
    std::copy(va.begin(), va.end(), a.get());
    std::copy(vb.begin(), vb.end(), b.get());
    std::copy(vc.begin(), vc.end(), c.get());
    const float* in[3] = {a.get(), b.get(), c.get()};
    for (bool round : {false, true}) {
      if (!v.fn(op, in, out.get(), n, params, round)) continue;  // scalar only: nothing to compare
      size_t bad = 0;
      for (size_t k = 0; k < n; ++k) {
        float args[3] = {va[k], vb[k], vc[k]};
        float want = def->scalar(args, params), got = out.get()[k];
        bool same = std::isnan(want) ? std::isnan(got) : ulps16(round_to_half(got), round_to_half(want)) <= 1.0;
        // Before rounding, within a few fp32 ulps of the definition: far
        // below an fp16 ulp (2^13 fp32 ulps).
        if (!round && std::isfinite(want) && std::fabs(want) > 1e-30f &&
            std::fabs(double(got) - want) > 8 * std::fabs(double(want)) * 0x1p-23)
          same = false;
        if (round && !std::isnan(got) && round_to_half(got) != got) same = false;  // stored rounded
        if (want == 0 && std::signbit(got) != std::signbit(want)) same = false;  // zero's sign
        if (!same && bad++ < 3) ADD_FAILURE() << "x=" << va[k] << " y=" << vb[k] << ": got " << got << ", want " << want;
      }
      EXPECT_EQ(bad, 0u) << (round ? "rounded" : "unrounded");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SimdPaths,
                         ::testing::Values(Variant{"avx2", float_tile_avx2, false},
                                           Variant{"avx512", float_tile_avx512, true}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Every fp16 value through each vectorised one-operand operation, on both
// instruction sets, rounded as a chain stores it: within one fp16 ulp of the
// scalar definition, with NaN, infinities and the zero's sign matching.
TEST(SimdPaths, EveryFp16ValueOfEachUnaryOperation) {
  const FloatTileFn variants[] = {float_tile_avx2, gemm::cpu_has_avx512() ? float_tile_avx512 : nullptr};
  const size_t n = 0x10000;
  Aligned a(n), out(n);
  for (uint32_t bits = 0; bits < n; ++bits) a.get()[bits] = half_to_float(uint16_t(bits));
  const float params[2] = {0.0f, 3.0f};  // gelu's exact mode; alpha 0 for the ops that take one
  for (FloatTileFn fn : variants) {
    if (!fn) continue;
    for (size_t i = 0; i < size_t(MilOp::count); ++i) {
      MilOp op = MilOp(i);
      const ElementwiseDef* def = elementwise_def(op);
      if (!def || def->arity != 1 || def->bool_operands || def->bool_result) continue;
      const float* in[1] = {a.get()};
      if (!fn(op, in, out.get(), n, params, true)) continue;
      SCOPED_TRACE(std::string(fn == float_tile_avx2 ? "avx2 " : "avx512 ") + mil_op_name(op));
      size_t bad = 0;
      for (size_t k = 0; k < n; ++k) {
        float want = round_to_half(def->scalar(&a.get()[k], params)), got = out.get()[k];
        bool same = std::isnan(want) ? std::isnan(got) : ulps16(got, want) <= 1.0 && std::signbit(got) == std::signbit(want);
        if (!same && bad++ < 3) ADD_FAILURE() << "x=" << a.get()[k] << ": got " << got << ", want " << want;
      }
      EXPECT_EQ(bad, 0u);
    }
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
