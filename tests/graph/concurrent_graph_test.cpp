// Graphs built, compiled and run on several threads at once: each thread has
// its own backends, the surface pool is shared. Run under ThreadSanitizer by
// tests/sanitize/run.
#include <gtest/gtest.h>

#include <thread>

#include "graph/graph_test_support.h"

namespace vorn::graph_test {
namespace {

using test::close_to;

// x -> MATMUL -> SILU -> ADD(., x), compiled and run a few times; every run
// is checked against the float64 reference.
void compile_and_run(int thread, int rounds, std::vector<std::string>* failures) {
  constexpr int C = 32, S = 64;
  const auto x = random_half(size_t(C) * S, -1.0f, 1.0f, uint32_t(10 + thread));
  const auto w = random_half(size_t(C) * C, -0.3f, 0.3f, uint32_t(20 + thread));
  std::vector<double> expected = matmul_ref(widen(x), widen(w), C, C, S);
  for (size_t i = 0; i < expected.size(); ++i) {
    const double v = expected[i];
    expected[i] = v / (1 + std::exp(-v)) + half_to_float(x[i]);
  }
  for (int round = 0; round < rounds; ++round) {
    GraphPtr g = new_graph();
    const int32_t in = input(g.get(), C, S);
    const int32_t m = op(g.get(), LIBVORN_OP_MATMUL, {uint32_t(in)}, C, S, w);
    const int32_t s = op(g.get(), LIBVORN_OP_SILU, {uint32_t(m)}, C, S);
    const int32_t y = op(g.get(), LIBVORN_OP_ADD, {uint32_t(s), uint32_t(in)}, C, S);
    if (libvorn_graph_mark_output(g.get(), uint32_t(y), nullptr) != 0) {
      failures->push_back("mark_output: " + std::string(libvorn_last_error()));
      return;
    }
    CompiledPtr compiled(libvorn_graph_compile(g.get()));
    if (!compiled) {
      failures->push_back("compile: " + std::string(libvorn_last_error()));
      return;
    }
    std::vector<uint16_t> out(size_t(C) * S);
    const void* inputs[1] = {x.data()};
    void* outputs[1] = {out.data()};
    const size_t sizes[1] = {out.size() * 2};
    if (libvorn_graph_execute(compiled.get(), inputs, sizes, 1, outputs, sizes, 1) != 0) {
      failures->push_back("execute: " + std::string(libvorn_last_error()));
      return;
    }
    const auto check = close_to(out, expected, 3e-3, 3e-3);
    if (!check) failures->push_back("thread " + std::to_string(thread) + ": " + check.message());
  }
}

TEST(ConcurrentGraphs, CompiledAndRunOnSeveralThreads) {
  constexpr int kThreads = 3, kRounds = 3;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(compile_and_run, t, kRounds, &failures[size_t(t)]);
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[size_t(t)].empty()) << failures[size_t(t)].front();
}

}  // namespace
}  // namespace vorn::graph_test
