// Bringing a single op back onto the engine: a full compile (cache flushed
// first) against a delta reload of the same program from its model
// directory. Each compile leaves a model directory under $TMPDIR.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libvorn.h"

namespace {

std::vector<uint16_t> random_half(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = static_cast<uint16_t>(_cvtss_sh(dist(gen), _MM_FROUND_TO_NEAREST_INT));
  return out;
}

struct Case {
  int op;
  int channels;
  int seq;
  bool weights;  // a channels x channels matrix
};
const Case kCases[] = {{LIBVORN_OP_GELU, 512, 64, false}, {LIBVORN_OP_MATMUL, 512, 64, true}};

void BM_CompileUncached(benchmark::State& state) {
  const Case c = kCases[state.range(0)];
  const std::vector<uint16_t> w = random_half(c.weights ? size_t(c.channels) * c.channels : 0, 1);
  const libvorn_shape_t shape{{1, c.channels, 1, c.seq}, 4};
  for (auto _ : state) {
    libvorn_cache_flush();
    libvorn_handle_t* handle = libvorn_compile(c.op, shape, w.empty() ? nullptr : w.data(), w.size() * 2);
    if (!handle) {
      state.SkipWithError(libvorn_last_error());
      return;
    }
    state.PauseTiming();
    libvorn_release(handle);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompileUncached)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_DeltaReload(benchmark::State& state) {
  const Case c = kCases[state.range(0)];
  const std::vector<uint16_t> w = random_half(c.weights ? size_t(c.channels) * c.channels : 0, 1);
  const libvorn_shape_t shape{{1, c.channels, 1, c.seq}, 4};
  libvorn_handle_t* handle = libvorn_compile(c.op, shape, w.empty() ? nullptr : w.data(), w.size() * 2);
  if (!handle) {
    state.SkipWithError(libvorn_last_error());
    return;
  }
  for (auto _ : state) {
    if (libvorn_delta_reload(handle) != LIBVORN_OK) {
      state.SkipWithError(libvorn_last_error());
      break;
    }
  }
  libvorn_release(handle);
}
BENCHMARK(BM_DeltaReload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
