// libvorn_matmul_f16 / _f32: eligible shapes on the engine, each way to the
// CPU fallback, precision rules, the cached program per B, and the separation
// from single-op MATMUL keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "core/compile_cache.h"
#include "libvorn.h"
#include "mil/weight_file.h"

namespace vorn::test {
namespace {

using core::CompileCache;

struct Product {
  std::vector<double> value;  // exact sum of the widened products
  std::vector<double> scale;  // sum of |a * b|, bounding fp32 accumulation error
};

Product reference(const std::vector<double>& a, const std::vector<double>& b, int M, int K, int N) {
  Product p{std::vector<double>(static_cast<size_t>(M) * N), std::vector<double>(static_cast<size_t>(M) * N)};
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double sum = 0, scale = 0;
      for (int k = 0; k < K; ++k) {
        sum += a[m * K + k] * b[k * N + n];
        scale += std::fabs(a[m * K + k] * b[k * N + n]);
      }
      p.value[m * N + n] = sum;
      p.scale[m * N + n] = scale;
    }
  return p;
}

// Within half an fp16 step of the exact value (plus the fp32 accumulation
// error): what one rounding of an fp32 product gives, and nothing coarser.
::testing::AssertionResult rounded_once(const std::vector<uint16_t>& got, const Product& p) {
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = p.value[i];
    const int exponent = std::max(std::ilogb(std::fabs(e) + 1e-30), -14);
    const double half_step = std::ldexp(1.0, exponent - 11);
    const double bound = half_step + 1e-6 * p.scale[i];
    if (std::fabs(half_to_float(got[i]) - e) > bound) {
      return ::testing::AssertionFailure()
             << "[" << i << "] got " << half_to_float(got[i]) << " exact " << e << " bound " << bound;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Operands {
  std::vector<uint16_t> a, b;
  Product exact;
};

Operands operands(int M, int K, int N, uint32_t seed) {
  Operands o{random_half(static_cast<size_t>(M) * K, -1, 1, seed),
             random_half(static_cast<size_t>(K) * N, -1, 1, seed + 1), {}};
  o.exact = reference(widen(o.a), widen(o.b), M, K, N);
  return o;
}

core::CacheKey matmul_key(const std::vector<uint16_t>& b, int M, int N) {
  core::CacheKey key;
  key.dims[0] = 1;
  key.dims[1] = N;
  key.dims[2] = 1;
  key.dims[3] = M;
  key.ndim = 4;
  key.weights_hash = mil::build_weight_raw(b.data(), b.size() * 2).hash;
  key.space = core::KeySpace::kMatmul;
  return key;
}

class Matmul : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(libvorn_available(), 1); }
  void TearDown() override { libvorn_set_backend(nullptr); }
};

TEST_F(Matmul, InvalidArgumentsAreRefused) {
  std::vector<uint16_t> h(64, 0);
  std::vector<float> f(64, 0);
  EXPECT_EQ(libvorn_matmul_f16(h.data(), h.data(), h.data(), 0, 8, 8), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_matmul_f16: invalid arguments");
  EXPECT_EQ(libvorn_matmul_f16(h.data(), h.data(), nullptr, 8, 8, 8), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_matmul_f16(h.data(), h.data(), h.data(), 8, -1, 8), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_matmul_f32(f.data(), nullptr, f.data(), 8, 8, 8), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_matmul_f32: invalid arguments");
  EXPECT_EQ(libvorn_matmul_f32(f.data(), f.data(), f.data(), 8, 8, 0), LIBVORN_ERR_INVALID);
}

struct Shape {
  int M, K, N;
};

TEST_F(Matmul, EligibleShapesRunOnTheEngine) {
  for (Shape s : {Shape{16, 64, 48}, Shape{32, 8, 8}, Shape{64, 128, 16}, Shape{48, 40, 24}}) {
    SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.K) + "x" + std::to_string(s.N));
    Operands o = operands(s.M, s.K, s.N, 21);
    std::vector<uint16_t> c(static_cast<size_t>(s.M) * s.N, 0x7E00);
    LogCapture capture;
    ASSERT_EQ(libvorn_matmul_f16(o.a.data(), o.b.data(), c.data(), s.M, s.K, s.N), LIBVORN_OK);
    const std::string log = capture.finish();
    EXPECT_EQ(log.find("via CPU fallback"), std::string::npos) << log;
    EXPECT_NE(CompileCache::instance().lookup(matmul_key(o.b, s.M, s.N)), nullptr);
    EXPECT_TRUE(rounded_once(c, o.exact));
  }
}

struct Fallback {
  const char* name;
  Shape shape;
  bool cpu_backend;
  const char* compile_failure;  // expected level-4 line, or null when no compile is tried
  const char* fallback_line;
};

TEST_F(Matmul, EachFallbackPathGivesTheCpuResult) {
  const Fallback cases[] = {
      {"generator refuses M = 8", {8, 64, 64}, false,
       "[libvorn:DEBUG] matmul_f16 ANE compile failed: ANE: S must be > 0 and multiple of 16, got 8",
       "[libvorn:DEBUG] matmul_f16 [8×64 × 64×64] via CPU fallback"},
      {"K = 12 is not eligible", {16, 12, 32}, false, nullptr,
       "[libvorn:DEBUG] matmul_f16 [16×12 × 12×32] via CPU fallback"},
      {"K above 16384 is not eligible", {16, 16392, 8}, false, nullptr,
       "[libvorn:DEBUG] matmul_f16 [16×16392 × 16392×8] via CPU fallback"},
      {"backend cpu", {16, 64, 32}, true, nullptr,
       "[libvorn:DEBUG] matmul_f16 [16×64 × 64×32] via CPU fallback"},
  };
  for (const Fallback& f : cases) {
    SCOPED_TRACE(f.name);
    libvorn_cache_flush();
    if (f.cpu_backend) libvorn_set_backend("cpu");
    const Shape s = f.shape;
    Operands o = operands(s.M, s.K, s.N, 31);
    std::vector<uint16_t> c(static_cast<size_t>(s.M) * s.N, 0x7E00);
    LogCapture capture;
    ASSERT_EQ(libvorn_matmul_f16(o.a.data(), o.b.data(), c.data(), s.M, s.K, s.N), LIBVORN_OK);
    const std::string log = capture.finish();
    libvorn_set_backend(nullptr);
    EXPECT_TRUE(has_line(log, f.fallback_line)) << log;
    if (f.compile_failure) {
      EXPECT_TRUE(has_line(log, f.compile_failure)) << log;
    } else {
      EXPECT_EQ(log.find("compile failed"), std::string::npos) << log;
    }
    // A generator failure caches nothing; neither do the paths that never compile.
    EXPECT_EQ(libvorn_cache_size_bytes(), 0u);
    EXPECT_TRUE(rounded_once(c, o.exact));
  }
}

TEST_F(Matmul, F32TakesFp16PrecisionOnlyForEligibleShapes) {
  for (Shape s : {Shape{16, 64, 32}, Shape{16, 12, 32}}) {
    const bool eligible = s.K % 8 == 0;
    SCOPED_TRACE(eligible ? "eligible" : "K = 12");
    std::vector<float> a(static_cast<size_t>(s.M) * s.K), b(static_cast<size_t>(s.K) * s.N);
    std::vector<double> a64(a.size()), b64(b.size());
    for (size_t i = 0; i < a.size(); ++i) a64[i] = a[i] = std::sin(0.37 * i + 0.1f);
    for (size_t i = 0; i < b.size(); ++i) b64[i] = b[i] = std::cos(0.11 * i);
    std::vector<float> c(static_cast<size_t>(s.M) * s.N, NAN);
    ASSERT_EQ(libvorn_matmul_f32(a.data(), b.data(), c.data(), s.M, s.K, s.N), LIBVORN_OK);
    const Product exact = reference(a64, b64, s.M, s.K, s.N);
    size_t fp16_valued = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      if (half_to_float(float_to_half(c[i])) == c[i]) ++fp16_valued;
      // fp16 inputs and output: about 3 decimal digits; fp32 throughout: about 6.
      const double tolerance = eligible ? 2e-3 * exact.scale[i] + 1e-3 * std::fabs(exact.value[i])
                                        : 1e-6 * exact.scale[i];
      EXPECT_NEAR(c[i], exact.value[i], tolerance) << i;
    }
    if (eligible) {
      EXPECT_EQ(fp16_valued, c.size());
    } else {
      EXPECT_LT(fp16_valued, c.size() / 2);
    }
  }
}

// A float32 NaN in A or B stays NaN in every product it enters, whatever its
// payload: a NaN whose payload lies only in the low mantissa bits has none
// left in fp16, and a conversion that drops those bits without keeping the
// value a NaN makes it an infinity. Infinities give infinities as in float64.
TEST_F(Matmul, F32NanStaysNanOnEveryPath) {
  const int M = 16, K = 32, N = 16;
  auto bits = [](uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  };
  std::vector<float> a(static_cast<size_t>(M) * K), b(static_cast<size_t>(K) * N);
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.5f + 0.25f * std::sin(0.37f * i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.5f + 0.25f * std::cos(0.11f * i);
  struct Special {
    bool in_a;
    int row, col;
    float value;
  };
  const Special specials[] = {
      {true, 1, 4, std::nanf("")},
      {true, 3, 0, bits(0x7F800001u)},   // signalling, payload in the lowest bit only
      {true, 5, 31, bits(0xFF801FFFu)},  // negative, payload in the low 13 bits
      {true, 7, 9, bits(0x7FC00001u)},   // quiet, low payload
      {false, 2, 6, bits(0x7F800100u)},
      {false, 30, 11, bits(0xFFC00000u)},
      {true, 9, 2, std::numeric_limits<float>::infinity()},
      {false, 8, 13, -std::numeric_limits<float>::infinity()},
  };
  std::vector<double> a64(a.size()), b64(b.size());
  for (const Special& sp : specials) (sp.in_a ? a[sp.row * K + sp.col] : b[sp.row * N + sp.col]) = sp.value;
  for (size_t i = 0; i < a.size(); ++i) a64[i] = a[i];
  for (size_t i = 0; i < b.size(); ++i) b64[i] = b[i];
  const Product exact = reference(a64, b64, M, K, N);
  for (const char* backend : {static_cast<const char*>(nullptr), "cpu"}) {
    SCOPED_TRACE(backend ? backend : "engine");
    libvorn_cache_flush();
    libvorn_set_backend(backend);
    std::vector<float> c(static_cast<size_t>(M) * N, 0.0f);
    LogCapture capture;
    ASSERT_EQ(libvorn_matmul_f32(a.data(), b.data(), c.data(), M, K, N), LIBVORN_OK);
    // The CPU backend multiplies in float32 without going through fp16.
    if (!backend) {
      EXPECT_EQ(capture.finish().find("via CPU fallback"), std::string::npos);
    }
    int nans = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      const double e = exact.value[i];
      if (std::isnan(e)) {
        ++nans;
        EXPECT_TRUE(std::isnan(c[i])) << "C[" << i / N << "][" << i % N << "] = " << c[i];
      } else if (std::isinf(e)) {
        EXPECT_EQ(c[i], e) << "C[" << i / N << "][" << i % N << "]";
      } else {
        EXPECT_NEAR(c[i], e, 2e-3 * exact.scale[i] + 1e-3 * std::fabs(e)) << "C[" << i / N << "][" << i % N << "]";
      }
    }
    EXPECT_GT(nans, 0);
  }
  libvorn_cache_flush();
}

TEST_F(Matmul, SecondCallWithTheSameBReusesTheProgram) {
  libvorn_cache_flush();
  const int M = 32, K = 64, N = 32;
  Operands first = operands(M, K, N, 41);
  Operands second = first;
  second.a = random_half(first.a.size(), -2, 2, 43);
  second.exact = reference(widen(second.a), widen(second.b), M, K, N);
  std::vector<uint16_t> c(static_cast<size_t>(M) * N);

  ASSERT_EQ(libvorn_matmul_f16(first.a.data(), first.b.data(), c.data(), M, K, N), LIBVORN_OK);
  EXPECT_TRUE(rounded_once(c, first.exact));
  auto entry = CompileCache::instance().lookup(matmul_key(first.b, M, N));
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->has_program);
  const uint64_t size = libvorn_cache_size_bytes();

  ASSERT_EQ(libvorn_matmul_f16(second.a.data(), second.b.data(), c.data(), M, K, N), LIBVORN_OK);
  EXPECT_TRUE(rounded_once(c, second.exact));
  EXPECT_EQ(CompileCache::instance().lookup(matmul_key(first.b, M, N)), entry);  // not recompiled
  EXPECT_EQ(CompileCache::instance().entry_count(), 1u);
  EXPECT_EQ(libvorn_cache_size_bytes(), size);
}

// NaN in B stays NaN in every product it enters, and fp16 subnormals in B
// count with their values (a column of them sums to about 1e-3 here, where
// flushing them would give 0), on the engine as on the CPU.
TEST_F(Matmul, NanAndSubnormalsInBKeepTheirValues) {
  const int M = 16, K = 32, N = 16;
  Operands o = operands(M, K, N, 71);
  for (uint16_t& a : o.a) a &= 0x7FFF;  // no cancellation in the subnormal column
  o.b[5 * N + 3] = 0x7E00;   // column 3: one NaN
  o.b[9 * N + 12] = 0xFE01;  // column 12: a negative NaN with a payload
  for (int k = 0; k < K; ++k) o.b[k * N + 7] = uint16_t(0x0200 + 17 * k);  // column 7: subnormals
  o.b[2 * N + 9] = 0x8001;   // the smallest negative subnormal among normals
  const Product exact = reference(widen(o.a), widen(o.b), M, K, N);
  for (bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "CPU fallback" : "engine");
    libvorn_cache_flush();
    libvorn_set_backend(cpu ? "cpu" : nullptr);
    std::vector<uint16_t> c(static_cast<size_t>(M) * N, 0);
    LogCapture capture;
    ASSERT_EQ(libvorn_matmul_f16(o.a.data(), o.b.data(), c.data(), M, K, N), LIBVORN_OK);
    EXPECT_EQ(capture.finish().find("via CPU fallback") != std::string::npos, cpu);
    std::vector<uint16_t> finite;
    Product finite_exact;
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < N; ++n) {
        const uint16_t got = c[size_t(m * N + n)];
        if (n == 3 || n == 12) {
          EXPECT_TRUE(std::isnan(half_to_float(got))) << "C[" << m << "][" << n << "] = " << half_to_float(got);
          continue;
        }
        finite.push_back(got);
        finite_exact.value.push_back(exact.value[size_t(m * N + n)]);
        finite_exact.scale.push_back(exact.scale[size_t(m * N + n)]);
      }
    EXPECT_TRUE(rounded_once(finite, finite_exact));
    for (int m = 0; m < M; ++m) EXPECT_GT(std::fabs(exact.value[size_t(m * N + 7)]), 1e-4) << m;
  }
  libvorn_cache_flush();
}

// A cached entry without program (an earlier compile of this B failed) sends
// the call straight to the CPU: no compile is tried again.
TEST_F(Matmul, CachedFailedCompileGoesStraightToTheCpu) {
  libvorn_cache_flush();
  const int M = 16, K = 32, N = 16;
  Operands o = operands(M, K, N, 61);
  auto failed = std::make_unique<core::CacheEntry>();
  failed->key = matmul_key(o.b, M, N);
  failed->cost = 100;
  CompileCache::instance().insert(std::move(failed));
  std::vector<uint16_t> c(static_cast<size_t>(M) * N, 0x7E00);
  LogCapture capture;
  ASSERT_EQ(libvorn_matmul_f16(o.a.data(), o.b.data(), c.data(), M, K, N), LIBVORN_OK);
  const std::string log = capture.finish();
  EXPECT_TRUE(has_line(log, "[libvorn:DEBUG] matmul_f16 [16×32 × 32×16] via CPU fallback")) << log;
  EXPECT_EQ(log.find("compile failed"), std::string::npos) << log;
  EXPECT_EQ(CompileCache::instance().entry_count(), 1u);
  EXPECT_FALSE(CompileCache::instance().lookup(matmul_key(o.b, M, N))->has_program);
  EXPECT_TRUE(rounded_once(c, o.exact));
  libvorn_cache_flush();
}

// A single-op MATMUL reads its weights as [Cout, Cin]; a matmul transposes B
// first. With equal bytes and dims they must still get their own programs.
TEST_F(Matmul, SingleOpMatmulWithTheSameBytesKeepsItsOwnProgram) {
  const int C = 32, S = 16;
  const std::vector<uint16_t> w = random_half(C * C, -1, 1, 51);  // not symmetric
  const std::vector<uint16_t> x = random_half(C * S, -1, 1, 52);
  std::vector<double> single_exact(C * S, 0.0);
  for (int co = 0; co < C; ++co)
    for (int s = 0; s < S; ++s)
      for (int ci = 0; ci < C; ++ci)
        single_exact[co * S + s] += half_to_float(w[co * C + ci]) * half_to_float(x[ci * S + s]);
  const std::vector<uint16_t> a = random_half(S * C, -1, 1, 53);
  const Product product = reference(widen(a), widen(w), S, C, C);

  for (bool single_first : {true, false}) {
    SCOPED_TRACE(single_first ? "single op first" : "matmul first");
    libvorn_cache_flush();
    std::vector<uint16_t> y(C * S), c(S * C);
    libvorn_handle_t* handle = nullptr;
    if (single_first) handle = libvorn_compile(LIBVORN_OP_MATMUL, shape4(C, S), w.data(), w.size() * 2);
    ASSERT_EQ(libvorn_matmul_f16(a.data(), w.data(), c.data(), S, C, C), LIBVORN_OK);
    if (!single_first) handle = libvorn_compile(LIBVORN_OP_MATMUL, shape4(C, S), w.data(), w.size() * 2);
    ASSERT_NE(handle, nullptr) << libvorn_last_error();
    ASSERT_EQ(libvorn_execute(handle, x.data(), y.data(), shape4(C, S)), LIBVORN_OK);
    libvorn_release(handle);
    EXPECT_EQ(CompileCache::instance().entry_count(), 2u);
    EXPECT_TRUE(rounded_once(c, product));
    EXPECT_TRUE(close_to(y, single_exact, 5e-3, 2e-3));
  }
}

}  // namespace
}  // namespace vorn::test
