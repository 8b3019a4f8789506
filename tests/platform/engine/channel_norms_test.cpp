// Both instruction-set variants of the column and row norms against float64
// loops (the engine tests reach only the variant the CPU picks). A CPU
// without AVX-512 skips that variant.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/engine/engine_test_util.h"
#include "platform/neural_engine/kernels/channel_norms.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"

namespace vorn::neural_engine::test {
namespace {

std::vector<const ColumnNorms*> variants() {
  std::vector<const ColumnNorms*> list{&column_norms_avx2()};
  if (gemm::cpu_has_avx512()) list.push_back(&column_norms_avx512());
  return list;
}

void expect_close(const std::vector<uint16_t>& got, const std::vector<double>& want, double absolute) {
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    double g = half_to_float(got[i]);
    if (!near16(g, want[i], 1.0, absolute) && bad++ < 4)
      ADD_FAILURE() << "element " << i << ": got " << g << ", want " << want[i];
  }
  EXPECT_EQ(bad, 0u);
}

TEST(ColumnNorms, EveryVariantMatchesFloat64) {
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
  for (const ColumnNorms* v : variants()) {
    SCOPED_TRACE(std::to_string(v->lanes) + " lanes");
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

}  // namespace
}  // namespace vorn::neural_engine::test
