// Every single-op program libvorn generates compiles and computes its
// operation, checked against plain double-precision loops.
#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"

namespace vorn::neural_engine::test {
namespace {

// Holds the channel count c and the spatial length s of a [1, C, 1, S] activation. The reference
// loops index element (c, s) at c * S + s, so that is the layout the programs are assumed to read
// and write.
struct Shape {
  int64_t c, s;
};
// Every test loops over all three shapes. With {7, 16}, for example, x holds 7 * 16 = 112 fp16
// values.
const Shape kShapes[] = {{64, 48}, {7, 16}, {3, 80}};

// The generated texts read each BLOBFILE constant at offset 64 of the named file. blob_file around
// the fp16 payload produces the file that the resolver hands back under that name.
std::vector<uint8_t> weight_blob(const std::vector<uint16_t>& values) { return blob_file(fp16_payload(values)); }

// |got - want| within `ulps` fp16 spacings of want, or within `absolute`.
void expect_close(const std::vector<uint16_t>& got, const std::vector<double>& want, double ulps, double absolute) {
  // In a void helper, ASSERT returns from this function only. A size mismatch therefore stops this
  // comparison, but the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    double g = half_to_float(got[i]);
    bool ok = near16(g, want[i], ulps, absolute);
    // Only the first five mismatching elements are reported one by one. bad keeps counting past
    // five, so the final EXPECT shows the total.
    if (!ok && bad++ < 5) ADD_FAILURE() << "element " << i << ": got " << g << ", want " << want[i];
  }
  EXPECT_EQ(bad, 0u);
}

// Each fp16 input becomes raw bytes, and the program runs with the optional weight resolver. Only
// the first output is decoded back to fp16.
std::vector<uint16_t> run1(const std::string& text, const std::vector<std::vector<uint16_t>>& inputs,
                           const WeightResolver& weights = {}) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& in : inputs) bytes.push_back(bytes_of(in));
  RunOptions options;
  options.weights = weights;
  auto out = run_program(text, bytes, options);
  // With no output the result is an empty vector. The size checks in expect_close and in the tests
  // then fail on it, rather than anything indexing past the end.
  return out.empty() ? std::vector<uint16_t>{} : values_of<uint16_t>(out[0]);
}

TEST(SingleOpPrograms, ConvolutionOneByOne) {
  for (Shape sh : kShapes) {
    // cout is cin + 5, so the weight matrix is never square. For {64, 48} that is 64 inputs and 69
    // outputs: x has 3072 values and w has 69 * 64 = 4416.
    int64_t cin = sh.c, cout = sh.c + 5;
    auto x = random_half(size_t(cin * sh.s), 4, 1);
    auto w = random_half(size_t(cout * cin), 0.5f, 2);
    auto y = run1(texts::conv(cin, cout, sh.s), {x}, resolver({{"weight.bin", weight_blob(w)}}));
    std::vector<double> want(size_t(cout * sh.s));
    // magnitude records the largest single product term. The absolute slack cin * magnitude * 1e-6
    // grows with the number and size of the summed terms. For cin = 64 and magnitude 2 it is
    // 1.28e-4.
    double magnitude = 0;
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t s = 0; s < sh.s; ++s) {
        double acc = 0;
        for (int64_t i = 0; i < cin; ++i) {
          // w[o * cin + i] matches the [cout, cin, 1, 1] layout of the weight constant in
          // texts::conv.
          double term = double(half_to_float(w[size_t(o * cin + i)])) * half_to_float(x[size_t(i * sh.s + s)]);
          acc += term;
          magnitude = std::max(magnitude, std::fabs(term));
        }
        want[size_t(o * sh.s + s)] = acc;
      }
    expect_close(y, want, 1.0, double(cin) * magnitude * 1e-6);
  }
}

TEST(SingleOpPrograms, GeluTanhApproximation) {
  for (Shape sh : kShapes) {
    auto x = random_half(size_t(sh.c * sh.s), 6, 3);
    auto y = run1(texts::gelu(sh.c, sh.s), {x});
    std::vector<double> want;
    for (uint16_t h : x) {
      double v = half_to_float(h);
      // The reference uses the same 0.7979 and 0.044715 as the gelu text's g_c2 and g_c1. It
      // therefore checks the program's own approximation, not a different GELU formula.
      want.push_back(0.5 * v * (1 + std::tanh(0.7979 * (v + 0.044715 * v * v * v))));
    }
    // Thirteen fp16 roundings: near the cancellation at large negative x the
    // error is a few units of 2^-10 times |x|.
    expect_close(y, want, 4.0, 4e-3 * 6);
  }
}

TEST(SingleOpPrograms, SoftmaxOverChannels) {
  for (Shape sh : kShapes) {
    auto x = random_half(size_t(sh.c * sh.s), 8, 4);
    auto y = run1(texts::softmax(sh.c, sh.s), {x});
    std::vector<double> want(x.size());
    for (int64_t s = 0; s < sh.s; ++s) {
      // Softmax runs along channels, so each spatial position s is normalised on its own.
      // Subtracting that column's maximum m before exp keeps exp from overflowing. The largest
      // term becomes exp(0) = 1.
      double m = -1e300, sum = 0;
      for (int64_t c = 0; c < sh.c; ++c) m = std::max(m, double(half_to_float(x[size_t(c * sh.s + s)])));
      for (int64_t c = 0; c < sh.c; ++c) sum += std::exp(half_to_float(x[size_t(c * sh.s + s)]) - m);
      for (int64_t c = 0; c < sh.c; ++c) want[size_t(c * sh.s + s)] = std::exp(half_to_float(x[size_t(c * sh.s + s)]) - m) / sum;
    }
    // Small probabilities come out as fp16 subnormals or zero. The absolute 1e-7 lets those pass,
    // where a relative check alone would fail them.
    expect_close(y, want, 1.0, 1e-7);
  }
}

// With layer true this is layer norm: centre by the mean, use eps 1e-5, scale by g and add b. With
// layer false it is RMS norm: no centring, eps 1/1024, scale only, and b is not read. want is
// reassigned each call, so one vector can be reused.
void norm_reference(const std::vector<uint16_t>& x, Shape sh, bool layer, const std::vector<uint16_t>& g,
                    const std::vector<uint16_t>& b, std::vector<double>* want) {
  want->assign(x.size(), 0);
  for (int64_t s = 0; s < sh.s; ++s) {
    double mean = 0, sq = 0;
    for (int64_t c = 0; c < sh.c; ++c) mean += half_to_float(x[size_t(c * sh.s + s)]);
    mean /= double(sh.c);
    for (int64_t c = 0; c < sh.c; ++c) {
      double v = half_to_float(x[size_t(c * sh.s + s)]) - (layer ? mean : 0.0);
      sq += v * v;
    }
    // Both eps values equal the texts' ln_eps (1e-05) and rms_eps (9.765625e-4, which is 1/1024).
    double scale = 1.0 / std::sqrt(sq / double(sh.c) + (layer ? 1e-5 : 1.0 / 1024));
    for (int64_t c = 0; c < sh.c; ++c) {
      double v = (half_to_float(x[size_t(c * sh.s + s)]) - (layer ? mean : 0.0)) * scale * half_to_float(g[size_t(c)]);
      if (layer) v += half_to_float(b[size_t(c)]);
      (*want)[size_t(c * sh.s + s)] = v;
    }
  }
}

TEST(SingleOpPrograms, LayerNormAndRmsNorm) {
  for (Shape sh : kShapes) {
    if (sh.c < 3) continue;
    auto x = random_half(size_t(sh.c * sh.s), 8, 5);
    auto g = random_half(size_t(sh.c), 2, 6), b = random_half(size_t(sh.c), 1, 7);
    std::vector<double> want;
    norm_reference(x, sh, true, g, b, &want);
    auto y = run1(texts::layer_norm(sh.c, sh.s), {x},
                  resolver({{"gamma.bin", weight_blob(g)}, {"beta.bin", weight_blob(b)}}));
    // The mean, the centred values and the variance are each rounded to fp16.
    expect_close(y, want, 8.0, 2e-2);
    norm_reference(x, sh, false, g, b, &want);
    // RMS norm reuses g as its scale.bin weights; no beta is supplied.
    y = run1(texts::rmsnorm(sh.c, sh.s), {x}, resolver({{"scale.bin", weight_blob(g)}}));
    expect_close(y, want, 8.0, 2e-2);
  }
}

TEST(SingleOpPrograms, ElementwiseBinaryAndSilu) {
  for (Shape sh : kShapes) {
    auto x = random_half(size_t(sh.c * sh.s), 200, 8), y = random_half(size_t(sh.c * sh.s), 200, 9);
    std::vector<double> sum, product, silu;
    for (size_t i = 0; i < x.size(); ++i) {
      double a = half_to_float(x[i]), b = half_to_float(y[i]);
      sum.push_back(a + b);
      product.push_back(a * b);
      silu.push_back(a / (1 + std::exp(-a)));
    }
    // add and mul must land within half an fp16 spacing, with no absolute slack.
    expect_close(run1(texts::add(sh.c, sh.s), {x, y}), sum, 0.5, 0);
    expect_close(run1(texts::mul(sh.c, sh.s), {x, y}), product, 0.5, 0);
    // sigmoid of a large negative x is an fp16 subnormal (spacing 2^-24),
    // which the multiplication by |x| <= 200 scales.
    expect_close(run1(texts::silu(sh.c, sh.s), {x}), silu, 2.0, 200 * std::ldexp(1.0, -24));
  }
}

TEST(SingleOpPrograms, LogicalOpsGiveZeroOrOne) {
  const std::pair<const char*, int> ops[] = {{"lnd_", 0}, {"lor_", 1}, {"lxr_", 2}};
  for (Shape sh : kShapes) {
    auto x = random_half(size_t(sh.c * sh.s), 3, 10), y = random_half(size_t(sh.c * sh.s), 3, 11);
    for (auto [prefix, kind] : ops) {
      SCOPED_TRACE(prefix);
      auto z = run1(texts::logical(sh.c, sh.s, prefix), {x, y});
      ASSERT_EQ(z.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // An input counts as true when it is nonzero, which matches the program's cast to bool.
        bool p = half_to_float(x[i]) != 0, q = half_to_float(y[i]) != 0;
        bool r = kind == 0 ? p && q : kind == 1 ? p || q : p != q;
        // Results are compared bit for bit: true must be exactly the fp16 encoding of 1.0
        // (0x3C00), and false must be +0.
        ASSERT_EQ(z[i], r ? 0x3C00 : 0x0000) << i;
      }
    }
  }
}

TEST(SingleOpPrograms, TransposeAndIdentityPools) {
  for (Shape sh : kShapes) {
    auto x = random_half(size_t(sh.c * sh.s), 1000, 12);
    auto t = run1(texts::transpose(sh.c, sh.s), {x});
    ASSERT_EQ(t.size(), x.size());
    for (int64_t c = 0; c < sh.c; ++c)
      for (int64_t s = 0; s < sh.s; ++s) ASSERT_EQ(t[size_t(s * sh.c + c)], x[size_t(c * sh.s + s)]);
    // The pool texts are a single identity op that carries the pool's name, so the output must
    // equal the input exactly.
    EXPECT_EQ(run1(texts::pool(sh.c, sh.s, "avg_pool_lowered"), {x}), x);
    EXPECT_EQ(run1(texts::pool(sh.c, sh.s, "max_pool_lowered"), {x}), x);
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
