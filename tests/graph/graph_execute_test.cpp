// Graphs compiled and run end to end through the C API on the software
// Neural Engine, checked against float64 references.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "graph/graph_test_support.h"

namespace vorn::graph_test {
namespace {

using test::close_to;

// Takes the vector by value, so the caller's vector is left as it was, and returns the copy with f
// applied to each element. Captureless lambdas convert to the function pointer f.
std::vector<double> map_values(std::vector<double> v, double (*f)(double)) {
  for (double& x : v) x = f(x);
  return v;
}

// Checks a layer norm, a C-to-H matmul, GELU, an H-to-C matmul and a residual add of the graph
// input in one graph. It uses the loosest tolerances in the file because its two matmuls sum over
// 768 and 3072 products.
TEST(GraphExecute, TransformerMlpBlock) {
  constexpr int C = 768, H = 3072, S = 128;
  const auto x = random_half(size_t(C) * S, -1.0f, 1.0f, 1);
  std::vector<uint16_t> norm_weights = random_half(C, 0.5f, 1.5f, 2);  // gamma, then beta
  const auto beta = random_half(C, -0.1f, 0.1f, 3);
  // The layer-norm node takes one weight buffer of 2C halves: the C gamma values followed by the C
  // beta values.
  norm_weights.insert(norm_weights.end(), beta.begin(), beta.end());
  // A uniform draw on [-a, a] has variance a²/3, so a = sqrt(3/n) gives each of the n products in
  // a dot product variance 1/n. For C = 768, a1 = sqrt(0.00390625) = 0.0625; for H = 3072, a2 =
  // 0.03125.
  const float a1 = std::sqrt(3.0f / C), a2 = std::sqrt(3.0f / H);
  const auto w1 = random_half(size_t(C) * H, -a1, a1, 4);
  const auto w2 = random_half(size_t(H) * C, -a2, a2, 5);

  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), C, S);
  const int32_t ln = op(g.get(), LIBVORN_OP_LAYER_NORM, {uint32_t(in)}, C, S, norm_weights);
  const int32_t up = op(g.get(), LIBVORN_OP_MATMUL, {uint32_t(ln)}, H, S, w1);
  const int32_t act = op(g.get(), LIBVORN_OP_GELU, {uint32_t(up)}, H, S);
  const int32_t down = op(g.get(), LIBVORN_OP_MATMUL, {uint32_t(act)}, C, S, w2);
  const int32_t sum = op(g.get(), LIBVORN_OP_ADD, {uint32_t(down), uint32_t(in)}, C, S);
  // The id of the final add node is checked, and the library's last error text is printed if it is
  // negative.
  ASSERT_GE(sum, 0) << libvorn_last_error();
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(sum), "y"), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {x});
  ASSERT_EQ(out.size(), 1u);

  // The reference starts from the same fp16-rounded inputs and weights, widened to double, so only
  // the engine's arithmetic is under test.
  const std::vector<double> xd = widen(x), nw = widen(norm_weights);
  // Splits the combined buffer back at C into gamma and beta, the same order it was built in.
  const std::vector<double> gamma(nw.begin(), nw.begin() + C), beta_d(nw.begin() + C, nw.end());
  auto h = matmul_ref(layer_norm_ref(xd, gamma, beta_d, C, S), widen(w1), C, H, S);
  auto y = matmul_ref(map_values(h, gelu_ref), widen(w2), H, C, S);
  // The residual: y and xd are both C x S in the same [C][S] layout, so they add element by
  // element.
  for (size_t i = 0; i < y.size(); ++i) y[i] += xd[i];
  EXPECT_TRUE(close_to(out[0], y, 3e-2, 2e-2));
}

// Shapes: q is D x S, and keys is used as a D x Keys weight matrix, so the matmul node yields Keys
// x S scores. The softmax then normalises over the Keys channels at each of the S positions.
TEST(GraphExecute, AttentionScoresMatmulThenSoftmax) {
  constexpr int D = 64, Keys = 128, S = 64;
  const auto q = random_half(size_t(D) * S, -1.0f, 1.0f, 11);
  const auto keys = random_half(size_t(D) * Keys, -0.5f, 0.5f, 12);  // D x Keys: one key per column
  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), D, S, "q");
  const int32_t scores = op(g.get(), LIBVORN_OP_MATMUL, {uint32_t(in)}, Keys, S, keys);
  const int32_t probs = op(g.get(), LIBVORN_OP_SOFTMAX, {uint32_t(scores)}, Keys, S);
  // A null output name is accepted.
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(probs), nullptr), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {q});
  ASSERT_EQ(out.size(), 1u);
  const auto expected = softmax_ref(matmul_ref(widen(q), widen(keys), D, Keys, S), Keys, S);
  EXPECT_TRUE(close_to(out[0], expected, 2e-3, 2e-2));
}

TEST(GraphExecute, TwoOutputsInMarkOrder) {
  constexpr int C = 32, S = 64;
  const auto x = random_half(size_t(C) * S, -3.0f, 3.0f, 21);
  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), C, S);
  const int32_t r = op(g.get(), LIBVORN_OP_RELU, {uint32_t(in)}, C, S);
  const int32_t t = op(g.get(), LIBVORN_OP_TANH, {uint32_t(r)}, C, S);
  // The later tensor first: outputs follow the order of marking.
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(t), "tanh"), 0);
  // out[0] is the tanh result and out[1] the ReLU result, in the order they were marked, not in
  // tensor-id order.
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(r), "relu"), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {x});
  ASSERT_EQ(out.size(), 2u);
  const auto relu = map_values(widen(x), [](double v) { return v > 0 ? v : 0.0; });
  EXPECT_TRUE(close_to(out[0], map_values(relu, [](double v) { return std::tanh(v); }), 1e-3, 2e-3));
  // A zero tolerance holds because ReLU of an fp16 value is that value or zero, with no rounding.
  EXPECT_TRUE(close_to(out[1], relu, 0, 0));
}

// The program declares t10 before t9: the surfaces must follow that order.
TEST(GraphExecute, OperandWhoseNameSortsFirst) {
  // Ids and names: a is tensor 0, b is tensor 1, and the eight NEG nodes produce t2 to t9, so
  // neg_b is t10. As strings, "t10" sorts before "t9". SUB and REAL_DIV are not symmetric, so
  // operands passed in name order instead of declared order would change both results.
  constexpr int C = 16, S = 32;
  const auto a = random_half(size_t(C) * S, -2.0f, 2.0f, 31);
  const auto b = random_half(size_t(C) * S, 0.5f, 2.0f, 32);
  GraphPtr g = new_graph();
  int32_t chain = input(g.get(), C, S, "a");
  const int32_t in_b = input(g.get(), C, S, "b");
  // An even number of negations, so chain holds exactly a.
  for (int k = 0; k < 8; ++k) chain = op(g.get(), LIBVORN_OP_NEG, {uint32_t(chain)}, C, S);  // t2 .. t9
  const int32_t neg_b = op(g.get(), LIBVORN_OP_NEG, {uint32_t(in_b)}, C, S);                  // t10
  // These asserts pin the ids, and so the names t9 and t10, that the test depends on.
  ASSERT_EQ(chain, 9);
  ASSERT_EQ(neg_b, 10);
  const int32_t diff = op(g.get(), LIBVORN_OP_SUB, {uint32_t(chain), uint32_t(neg_b)}, C, S);
  const int32_t quotient = op(g.get(), LIBVORN_OP_REAL_DIV, {uint32_t(neg_b), uint32_t(chain)}, C, S);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(diff), nullptr), 0);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(quotient), nullptr), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {a, b});
  ASSERT_EQ(out.size(), 2u);
  std::vector<double> sum(a.size()), ratio(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Worked through: diff = t9 − t10 = a − (−b) = a + b, and quotient = t10 / t9 = −b / a.
    sum[i] = double(half_to_float(a[i])) + half_to_float(b[i]);  // t9 - t10 = a - (-b)
    ratio[i] = -double(half_to_float(b[i])) / half_to_float(a[i]);
  }
  EXPECT_TRUE(close_to(out[0], sum, 0, 1e-3));
  EXPECT_TRUE(close_to(out[1], ratio, 1e-3, 1e-3));
}

// A node that reads one tensor twice is a program with one parameter.
TEST(GraphExecute, NodeReadingOneTensorTwice) {
  constexpr int C = 16, S = 32;
  const auto x = random_half(size_t(C) * S, -2.0f, 2.0f, 41);
  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), C, S);
  // Both operands of MUL and of ADD are one tensor, and CONCAT's two operands are the graph input
  // itself.
  const int32_t square = op(g.get(), LIBVORN_OP_MUL, {uint32_t(in), uint32_t(in)}, C, S);
  const int32_t r = op(g.get(), LIBVORN_OP_RELU, {uint32_t(in)}, C, S);
  const int32_t twice = op(g.get(), LIBVORN_OP_ADD, {uint32_t(r), uint32_t(r)}, C, S);
  // The concat output has 2C channels. In the [C][S] layout that is all of x followed by all of x
  // again, which is how the reference at the end is built.
  const int32_t doubled = op(g.get(), LIBVORN_OP_CONCAT, {uint32_t(in), uint32_t(in)}, 2 * C, S);
  for (int32_t id : {square, twice, doubled}) ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(id), nullptr), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {x});
  ASSERT_EQ(out.size(), 3u);
  const auto xd = widen(x);
  EXPECT_TRUE(close_to(out[0], map_values(xd, [](double v) { return v * v; }), 0, 1e-3));
  // Doubling an fp16 value in [-2, 2] is exact, so ReLU followed by the self-add is checked with
  // zero tolerance.
  EXPECT_TRUE(close_to(out[1], map_values(xd, [](double v) { return v > 0 ? 2 * v : 0.0; }), 0, 0));
  std::vector<double> both = xd;
  both.insert(both.end(), xd.begin(), xd.end());
  EXPECT_TRUE(close_to(out[2], both, 0, 0));
}

// Outputs that are graph inputs are copied from the staged input, with and
// without nodes in the graph.
TEST(GraphExecute, OutputThatIsAGraphInput) {
  constexpr int C = 8, S = 16;
  const auto x = random_half(size_t(C) * S, -2.0f, 2.0f, 51);
  {
    // The inner scope releases this nodeless graph and its executable before the second case
    // builds a fresh graph. Here the only output is the input itself, so it is compared bit for
    // bit.
    GraphPtr g = new_graph();
    const int32_t in = input(g.get(), C, S);
    ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(in), nullptr), 0);
    CompiledPtr compiled = compile(g.get());
    ASSERT_TRUE(compiled);
    const auto out = run(compiled.get(), {x});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], x);
  }
  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), C, S);
  const int32_t n = op(g.get(), LIBVORN_OP_NEG, {uint32_t(in)}, C, S);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(n), nullptr), 0);
  // The input is marked after a node output, so it comes back as out[1] and must equal the staged
  // input bit for bit.
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(in), nullptr), 0);
  CompiledPtr compiled = compile(g.get());
  ASSERT_TRUE(compiled);
  const auto out = run(compiled.get(), {x});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(close_to(out[0], map_values(widen(x), [](double v) { return -v; }), 0, 0));
  EXPECT_EQ(out[1], x);
}

// Two executables of one graph own separate programs and result surfaces;
// changing the graph afterwards changes neither.
TEST(GraphExecute, CompiledTwiceGivesIndependentExecutables) {
  constexpr int C = 16, S = 16;
  const auto x = random_half(size_t(C) * S, -2.0f, 2.0f, 61);
  const auto y = random_half(size_t(C) * S, -2.0f, 2.0f, 62);
  GraphPtr g = new_graph();
  const int32_t in = input(g.get(), C, S);
  const int32_t n = op(g.get(), LIBVORN_OP_NEG, {uint32_t(in)}, C, S);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(n), nullptr), 0);
  CompiledPtr first = compile(g.get());
  // Both compilations come from one unchanged graph and must yield two distinct handles.
  CompiledPtr second = compile(g.get());
  ASSERT_TRUE(first && second);
  ASSERT_NE(first.get(), second.get());
  // Adds a node and a second output to the graph after both compilations. The runs below still
  // return one output each.
  const int32_t r = op(g.get(), LIBVORN_OP_RELU, {uint32_t(n)}, C, S);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(r), nullptr), 0);

  const auto neg_x = map_values(widen(x), [](double v) { return -v; });
  const auto neg_y = map_values(widen(y), [](double v) { return -v; });
  // Run in turn on different inputs, each gives its own input's result, and
  // the ReLU output marked afterwards is in neither.
  const auto from_first = run(first.get(), {x});
  const auto from_second = run(second.get(), {y});
  ASSERT_EQ(from_first.size(), 1u);
  ASSERT_EQ(from_second.size(), 1u);
  EXPECT_TRUE(close_to(from_first[0], neg_x, 0, 0));
  EXPECT_TRUE(close_to(from_second[0], neg_y, 0, 0));
  // Running first again after second has run still gives first's own result. Releasing first then
  // leaves second usable.
  EXPECT_TRUE(close_to(run(first.get(), {x})[0], neg_x, 0, 0));
  first.reset();
  EXPECT_TRUE(close_to(run(second.get(), {y})[0], neg_y, 0, 0));
}

// The calling thread's interrupt check runs between groups; a nonzero
// answer stops the execution before the next group, with the place named.
TEST(GraphExecute, InterruptCheckStopsBetweenGroups) {
  GraphPtr g = new_graph();
  const int32_t x = input(g.get(), 8, 16);
  // Outputs marked in the middle end their groups: three groups.
  const int32_t a = op(g.get(), LIBVORN_OP_RELU, {uint32_t(x)}, 8, 16);
  const int32_t b = op(g.get(), LIBVORN_OP_NEG, {uint32_t(a)}, 8, 16);
  const int32_t c = op(g.get(), LIBVORN_OP_RELU, {uint32_t(b)}, 8, 16);
  for (int32_t t : {a, b, c}) ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(t), nullptr), 0);
  CompiledPtr compiled(libvorn_graph_compile(g.get()));
  ASSERT_NE(compiled, nullptr) << libvorn_last_error();
  // Each element is −1.5: the first ReLU gives 0, NEG gives −0 or 0, and the last ReLU gives 0.
  const std::vector<uint16_t> in(8 * 16, float_to_half(-1.5f));
  std::vector<uint16_t> out[3] = {std::vector<uint16_t>(in.size()), std::vector<uint16_t>(in.size()),
                                  std::vector<uint16_t>(in.size())};
  const void* ins[] = {in.data()};
  void* outs[] = {out[0].data(), out[1].data(), out[2].data()};
  // Sizes are in bytes, two per fp16 value: 8 × 16 × 2 = 256 for each array.
  const size_t in_sizes[] = {in.size() * 2}, out_sizes[] = {in.size() * 2, in.size() * 2, in.size() * 2};

  // calls counts how many times the check is invoked; the check answers nonzero on call number
  // stop_at.
  struct Counter {
    int calls = 0, stop_at = 0;
  } counter{0, 2};
  libvorn_set_interrupt_check(
      [](void* context) {
        auto* c = static_cast<Counter*>(context);
        // Trace with stop_at = 2. Group 0 runs with no check. Call 1 comes before group 1 and
        // returns 0. Call 2 comes before group 2 and returns 1, so execution stops with two of the
        // three groups run.
        return ++c->calls == c->stop_at ? 1 : 0;
      },
      &counter);
  EXPECT_EQ(libvorn_graph_execute(compiled.get(), ins, in_sizes, 1, outs, out_sizes, 3), LIBVORN_ERR_RUNTIME);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_graph_execute: execution failed: interrupted before group 2 of 3");
  EXPECT_EQ(counter.calls, 2);  // before groups 1 and 2, never before the first

  // Another thread's calls are not this thread's: its check is its own.
  std::thread([&] {
    // The other thread writes into its own copies of the output arrays. Its run succeeds because
    // the check set on the main thread does not apply to it.
    std::vector<uint16_t> o[3] = {out[0], out[1], out[2]};
    void* own[] = {o[0].data(), o[1].data(), o[2].data()};
    EXPECT_EQ(libvorn_graph_execute(compiled.get(), ins, in_sizes, 1, own, out_sizes, 3), LIBVORN_OK);
  }).join();

  // Passing null clears this thread's check, so the next run completes.
  libvorn_set_interrupt_check(nullptr, nullptr);
  EXPECT_EQ(libvorn_graph_execute(compiled.get(), ins, in_sizes, 1, outs, out_sizes, 3), LIBVORN_OK)
      << libvorn_last_error();
  EXPECT_EQ(half_to_float(out[2][0]), 0.0f);  // relu(-relu(-1.5)) = relu(0)
  // Still 2: neither the other thread's run nor the run after clearing invoked the counter.
  EXPECT_EQ(counter.calls, 2);
}

}  // namespace
}  // namespace vorn::graph_test
