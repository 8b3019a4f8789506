// Per-call cost of a compiled [1, 16, 1, 16] GELU through the C API: the
// single-op handle (libvorn_execute) and a one-op compiled graph
// (libvorn_graph_execute). bench/compare.py runs it beside the same call
// made through the vorn Python module.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libvorn.h"

namespace {

constexpr int32_t kC = 16, kS = 16;

std::vector<uint16_t> random_half(size_t n) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = static_cast<uint16_t>(_cvtss_sh(dist(gen), _MM_FROUND_TO_NEAREST_INT));
  return out;
}

void BM_GeluCallOp(benchmark::State& state) {
  const libvorn_shape_t shape{{1, kC, 1, kS}, 4};
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_GELU, shape, nullptr, 0);
  if (!handle) return state.SkipWithError(libvorn_last_error());
  const std::vector<uint16_t> x = random_half(kC * kS);
  std::vector<uint16_t> y(x.size());
  for (auto _ : state) {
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
  if (x_id >= 0 && y_id >= 0 && libvorn_graph_mark_output(graph, uint32_t(y_id), "y") >= 0) {
    compiled = libvorn_graph_compile(graph);
  }
  if (!compiled) {
    libvorn_graph_release(graph);
    return state.SkipWithError(libvorn_last_error());
  }
  const std::vector<uint16_t> x = random_half(kC * kS);
  std::vector<uint16_t> y(x.size());
  const void* inputs[] = {x.data()};
  void* outputs[] = {y.data()};
  const size_t in_sizes[] = {x.size() * 2};
  const size_t out_sizes[] = {y.size() * 2};
  for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
