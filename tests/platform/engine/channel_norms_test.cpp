// Both instruction-set variants of the column and row norms against float64
// loops, on their own and through the engine's kernels with the tails those
// leave to scalars (the other engine tests reach only the variant the CPU
// picks). A CPU without AVX-512 skips that variant and says so; its logic is
// the same text as the AVX2 variant's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"
#include "platform/neural_engine/kernels/channel_norms.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::test {
namespace {

// true: the AVX-512 variant, which needs the subsets the dispatch asks for.
class ColumnNorms : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !gemm::cpu_has_avx512()) GTEST_SKIP() << "the CPU lacks AVX-512 F, BW, DQ or VL";
  }
  const neural_engine::ColumnNorms& variant() const { return GetParam() ? column_norms_avx512() : column_norms_avx2(); }
};

void expect_close(const std::vector<uint16_t>& got, const std::vector<double>& want, double absolute) {
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    double g = half_to_float(got[i]);
    if (!near16(g, want[i], 1.0, absolute) && bad++ < 4)
      ADD_FAILURE() << "element " << i << ": got " << g << ", want " << want[i];
  }
  EXPECT_EQ(bad, 0u);
}

TEST_P(ColumnNorms, MatchFloat64) {
  // 40 rows (more than one block of rows), a row stride wider than the
  // columns taken, columns a multiple of both vector widths.
  const int64_t len = 40, inner = 70, cols = 64;
  auto x = random_half(size_t(len * inner), 6, 31);
  std::vector<float> gamma(len), beta(len);
  for (int64_t r = 0; r < len; ++r) gamma[size_t(r)] = 0.5f + float(r % 5), beta[size_t(r)] = float(r % 3) - 1;
  auto at = [&](int64_t r, int64_t c) { return double(half_to_float(x[size_t(r * inner + c)])); };
  std::vector<double> soft(size_t(len * cols)), norm(size_t(len * cols));
  for (int64_t c = 0; c < cols; ++c) {
    double m = -INFINITY, sum = 0, mean = 0, var = 0;
    for (int64_t r = 0; r < len; ++r) m = std::max(m, at(r, c)), mean += at(r, c);
    mean /= double(len);
    for (int64_t r = 0; r < len; ++r) sum += std::exp(at(r, c) - m), var += (at(r, c) - mean) * (at(r, c) - mean);
    var /= double(len);
    for (int64_t r = 0; r < len; ++r) {
      soft[size_t(r * cols + c)] = std::exp(at(r, c) - m) / sum;
      norm[size_t(r * cols + c)] = (at(r, c) - mean) / std::sqrt(var + 1e-5) * gamma[size_t(r)] + beta[size_t(r)];
    }
  }
  {
    const neural_engine::ColumnNorms* v = &variant();
    std::vector<uint16_t> out(x.size(), 0), picked(size_t(len * cols));
    auto pick = [&] {
      for (int64_t r = 0; r < len; ++r)
        for (int64_t c = 0; c < cols; ++c) picked[size_t(r * cols + c)] = out[size_t(r * inner + c)];
      return picked;
    };
    v->softmax(x.data(), out.data(), len, inner, cols);
    expect_close(pick(), soft, 1e-7);
    v->layer_norm(x.data(), out.data(), len, inner, cols, 1e-5f, gamma.data(), beta.data());
    expect_close(pick(), norm, 2e-3);
    EXPECT_EQ(out[size_t(inner - 1)], 0u) << "wrote past the columns it was given";

    // Rows of 70 values (a vector tail for both widths), 40 rows; gamma and
    // beta one per value of a row.
    std::vector<float> g(static_cast<size_t>(inner)), b(static_cast<size_t>(inner));
    for (int64_t i = 0; i < inner; ++i) g[size_t(i)] = 1.0f + float(i % 4), b[size_t(i)] = float(i % 7) * 0.25f;
    std::vector<double> rows(x.size());
    for (int64_t r = 0; r < len; ++r) {
      double mean = 0, var = 0;
      for (int64_t i = 0; i < inner; ++i) mean += at(r, i);
      mean /= double(inner);
      for (int64_t i = 0; i < inner; ++i) var += (at(r, i) - mean) * (at(r, i) - mean);
      var /= double(inner);
      for (int64_t i = 0; i < inner; ++i)
        rows[size_t(r * inner + i)] = (at(r, i) - mean) / std::sqrt(var + 1e-5) * g[size_t(i)] + b[size_t(i)];
    }
    v->layer_norm_rows(x.data(), out.data(), len, inner, 1e-5f, g.data(), b.data());
    expect_close(out, rows, 2e-3);
  }
}

// The same values in a column of the vector body and in a tail column (and,
// along a row, at a vector position and a tail position) come out with the
// same bits: the tail is the vector's arithmetic in scalars.
TEST_P(ColumnNorms, TailGivesTheVectorBodysBits) {
  const neural_engine::ColumnNorms* v = &variant();
  const int64_t len = 7, cols = v->lanes + 3;
  auto x = random_half(size_t(len * cols), 6, 53);
  std::vector<float> gamma(len), beta(len);
  for (int64_t r = 0; r < len; ++r) {
    x[size_t(r * cols + cols - 1)] = x[size_t(r * cols)];  // the last column repeats the first
    gamma[size_t(r)] = 0.75f + 0.125f * float(r), beta[size_t(r)] = 0.5f - 0.25f * float(r);
  }
  for (bool affine : {false, true}) {
    std::vector<uint16_t> out(x.size(), 0);
    v->layer_norm(x.data(), out.data(), len, cols, cols, 1e-5f, affine ? gamma.data() : nullptr,
                  affine ? beta.data() : nullptr);
    for (int64_t r = 0; r < len; ++r)
      EXPECT_EQ(out[size_t(r * cols + cols - 1)], out[size_t(r * cols)])
          << "row " << r << (affine ? " with" : " without") << " gamma and beta";
  }
  // The same data as rows of lanes + 3 values: the last value, gamma and beta repeat the first's.
  std::vector<float> g(static_cast<size_t>(cols), 1.5f), b(static_cast<size_t>(cols), -0.25f);
  for (int64_t i = 1; i + 1 < cols; ++i) g[size_t(i)] = 1.0f + float(i % 3), b[size_t(i)] = 0.125f * float(i % 5);
  std::vector<uint16_t> out(x.size(), 0);
  v->layer_norm_rows(x.data(), out.data(), len, cols, 1e-5f, g.data(), b.data());
  for (int64_t r = 0; r < len; ++r) EXPECT_EQ(out[size_t(r * cols + cols - 1)], out[size_t(r * cols)]) << "row " << r;
}

// f applied to every run of `len` values `inner` apart in [outer, len, inner].
std::vector<double> along(const std::vector<uint16_t>& x, int64_t outer, int64_t len, int64_t inner,
                          const std::function<std::vector<double>(std::vector<double>)>& f) {
  std::vector<double> out(x.size());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      std::vector<double> run(static_cast<size_t>(len));
      for (int64_t k = 0; k < len; ++k) run[size_t(k)] = half_to_float(x[size_t((o * len + k) * inner + i)]);
      run = f(run);
      for (int64_t k = 0; k < len; ++k) out[size_t((o * len + k) * inner + i)] = run[size_t(k)];
    }
  return out;
}
std::vector<double> softmax64(std::vector<double> v) {
  const double m = *std::max_element(v.begin(), v.end());
  double sum = 0;
  for (double& e : v) sum += (e = std::exp(e - m));
  for (double& e : v) e /= sum;
  return v;
}
std::vector<double> layer_norm64(std::vector<double> v) {
  double mean = 0, var = 0;
  for (double e : v) mean += e / double(v.size());
  for (double e : v) var += (e - mean) * (e - mean) / double(v.size());
  for (double& e : v) e = (e - mean) / std::sqrt(var + double(half_to_float(float_to_half(1e-5f))));
  return v;
}

// Through the engine with the width held: softmax and layer norm over the
// channels of S = 300 (a chunk of 256 columns, then 44: vectors and a scalar
// tail for either width) in two batches, and layer norm along rows of 75.
TEST_P(ColumnNorms, EngineKernelsReachTheirTails) {
  HeldToAvx2 held(!GetParam());
  ASSERT_EQ(column_norms().lanes, variant().lanes);
  const std::string channels = "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([1])];\n";
  const std::string last = "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([3])];\n";
  const std::string eps = "        fp16 eps = const()[name=string(\"eps\"), val=fp16(1e-05)];\n";
  const std::string softmax = "        int32 sm_ax = const()[name=string(\"sm_ax\"), val=int32(1)];\n";
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    int64_t outer, len, inner;
    std::string consts, op;
    std::vector<double> (*reference)(std::vector<double>);
    double absolute;
  };
  const Case cases[] = {
      {"softmax over channels", {2, 24, 1, 300}, 2, 24, 300, softmax, "softmax(axis=sm_ax, x=x)", softmax64, 1e-7},
      {"layer norm over channels", {2, 24, 1, 300}, 2, 24, 300, channels + eps, "layer_norm(x=x, axes=ax, epsilon=eps)",
       layer_norm64, 2e-3},
      {"layer norm along rows", {1, 1, 12, 75}, 12, 75, 1, last + eps, "layer_norm(x=x, axes=ax, epsilon=eps)",
       layer_norm64, 2e-3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string t = tensor_type("fp16", k.shape);
    const auto x = random_half(size_t(element_count(k.shape)), 6, 41);
    auto y = run_program(texts::frame(t + " x", k.consts + texts::stmt(t, " y = " + k.op + "[name=string(\"y\")];\n"), "y"),
                         {bytes_of(x)});
    ASSERT_EQ(y.size(), 1u);
    expect_close(values_of<uint16_t>(y[0]), along(x, k.outer, k.len, k.inner, k.reference), k.absolute);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ColumnNorms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "avx512" : "avx2"; });

}  // namespace
}  // namespace vorn::neural_engine::test
