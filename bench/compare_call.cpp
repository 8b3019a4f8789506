// For bench/compare.py: the per-call cost of a compiled [1, 16, 1, 16] GELU
// through the C API (the single-op handle, libvorn_execute, and a one-op
// compiled graph, libvorn_graph_execute); and the decoding-shaped products
// (4096 -> 4096 and 4096 -> 11008 at S = 16) on the backend routing picks
// against the same graph compiled through MilBackend, to show what the
// routing choice costs.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <random>
#include <vector>

#include "graph/graph_executable.h"
#include "graph/mil_backend.h"
#include "graph/partition.h"
#include "libvorn.h"
#include "runtime/ane_loader.h"

namespace {

// kC and kS give the [1, 16, 1, 16] shape that both GELU benchmarks use, which is 256 fp16 values
// or 512 bytes per buffer.
constexpr int32_t kC = 16, kS = 16;

// The seed is fixed at 7, so any two calls with the same n and bound return the same values. bound
// is the half-width of the uniform range, and each float is rounded to the nearest fp16 bit
// pattern.
std::vector<uint16_t> random_half(size_t n, float bound = 3.0f) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-bound, bound);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = static_cast<uint16_t>(_cvtss_sh(dist(gen), _MM_FROUND_TO_NEAREST_INT));
  return out;
}

void BM_GeluCallOp(benchmark::State& state) {
  const libvorn_shape_t shape{{1, kC, 1, kS}, 4};
  // The op is compiled once, before the timed loop, so iterations measure only libvorn_execute.
  // GELU takes no weights, so it gets a null pointer and size 0.
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_GELU, shape, nullptr, 0);
  // SkipWithError returns void, so this line both records the error and leaves the function.
  if (!handle) return state.SkipWithError(libvorn_last_error());
  const std::vector<uint16_t> x = random_half(kC * kS);
  std::vector<uint16_t> y(x.size());
  for (auto _ : state) {
    // On failure the loop is left after reporting, and the handle is still released below.
    if (libvorn_execute(handle, x.data(), y.data(), shape) != LIBVORN_OK) {
      state.SkipWithError(libvorn_last_error());
      break;
    }
    benchmark::ClobberMemory();
  }
  libvorn_release(handle);
}
BENCHMARK(BM_GeluCallOp)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GeluCallGraph(benchmark::State& state) {
  const libvorn_shape_t shape{{1, kC, 1, kS}, 4};
  libvorn_graph_t* graph = libvorn_graph_create();
  const int32_t x_id = libvorn_graph_add_input(graph, "x", &shape);
  const uint32_t in = uint32_t(x_id);
  const int32_t y_id = libvorn_graph_add_op(graph, LIBVORN_OP_GELU, &in, 1, &shape, nullptr, 0);
  libvorn_compiled_graph_t* compiled = nullptr;
  // The graph is compiled only if both ids are non-negative and marking the output succeeded.
  // Otherwise compiled stays null and the next branch skips with the library's last error.
  if (x_id >= 0 && y_id >= 0 && libvorn_graph_mark_output(graph, uint32_t(y_id), "y") >= 0) {
    compiled = libvorn_graph_compile(graph);
  }
  if (!compiled) {
    // The graph is released on the failure path too. On success it is released at the end, after
    // the compiled graph.
    libvorn_graph_release(graph);
    return state.SkipWithError(libvorn_last_error());
  }
  const std::vector<uint16_t> x = random_half(kC * kS);
  std::vector<uint16_t> y(x.size());
  // These arrays pair up by index: one input and one output, with byte sizes of element count
  // times 2 (256 × 2 = 512).
  const void* inputs[] = {x.data()};
  void* outputs[] = {y.data()};
  const size_t in_sizes[] = {x.size() * 2};
  const size_t out_sizes[] = {y.size() * 2};
  for (auto _ : state) {
    // Only a return value of 0 counts as success.
    if (libvorn_graph_execute(compiled, inputs, in_sizes, 1, outputs, out_sizes, 1) != 0) {
      state.SkipWithError(libvorn_last_error());
      break;
    }
    benchmark::ClobberMemory();
  }
  libvorn_compiled_graph_release(compiled);
  libvorn_graph_release(graph);
}
BENCHMARK(BM_GeluCallGraph)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// MATMUL 4096 -> oc at S = 16 through execute_graph; arg 1: 0 lets routing
// pick the backend (the client connection's inner product), 1 compiles the
// group through MilBackend.
void BM_DecodeProjection(benchmark::State& state) {
  // The runtime is initialised directly because this benchmark uses the internal graph classes
  // rather than the C API.
  vorn::runtime::ane_init();
  const int ic = 4096, oc = int(state.range(0)), s = 16;
  // The weights are drawn from ±0.03 and the activations from ±1. At oc = 4096, w holds 4096 ×
  // 4096 halves (32 MiB); at oc = 11008 it holds 86 MiB.
  const std::vector<uint16_t> w = random_half(size_t(ic) * oc, 0.03f), x = random_half(size_t(ic) * s, 1.0f);
  std::vector<uint16_t> y(size_t(oc) * s);
  libvorn::graph::AneGraph graph;
  const uint32_t in = graph.add_input("x", {1, ic, 1, s});
  // The MATMUL node maps [1, ic, 1, s] to [1, oc, 1, s] with w as its weights. Its result becomes
  // the only graph output, under an empty name.
  graph.mark_output(graph.add_op(LIBVORN_OP_MATMUL, {in}, {1, oc, 1, s}, w.data(), w.size() * 2), "");
  auto executable = libvorn::graph::compile_graph(graph);
  if (!executable) return state.SkipWithError("compile_graph failed");
  // With arg 1, group 0's program is replaced by a MilBackend compilation of the first partition
  // group. reset takes ownership of the returned raw pointer.
  if (state.range(1) == 1) {
    const libvorn::graph::GraphGroup group = libvorn::graph::partition(graph).at(0);
    executable->groups[0].program.reset(libvorn::graph::MilBackend().compile(graph, group, "mil"));
  }
  // The label reports which program actually runs. A non-null client_model reads "client",
  // anything else reads "MIL". This shows what routing chose when arg 1 is 0.
  state.SetLabel(executable->groups[0].program->client_model != nullptr ? "client" : "MIL");
  for (auto _ : state) {
    if (!libvorn::graph::execute_graph(*executable, {x.data()}, {x.size() * 2}, {y.data()}, {y.size() * 2})) {
      return state.SkipWithError(vorn::runtime::ane_last_error());
    }
  }
}
// There are four runs: each output width once with the routed backend and once with MilBackend.
BENCHMARK(BM_DecodeProjection)
    ->Args({4096, 0})->Args({4096, 1})->Args({11008, 0})->Args({11008, 1})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
