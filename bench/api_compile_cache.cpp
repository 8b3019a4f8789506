// The single-op and matmul entry points at their steady state: a compile that
// hits the cache, and a cached matmul program run on fresh activations.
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

// RMS norm over 2048 channels: its scale file is 4 KiB of weights, all of
// which a hit must hash.
void BM_CompileCachedKey4KiB(benchmark::State& state) {
  const std::vector<uint16_t> scale = random_half(2048, 1);
  const libvorn_shape_t shape{{1, 2048, 1, 16}, 4};
  libvorn_handle_t* warm = libvorn_compile(LIBVORN_OP_RMSNORM, shape, scale.data(), scale.size() * 2);
  if (!warm) {
    state.SkipWithError(libvorn_last_error());
    return;
  }
  for (auto _ : state) {
    libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_RMSNORM, shape, scale.data(), scale.size() * 2);
    benchmark::DoNotOptimize(handle);
    libvorn_release(handle);
  }
  libvorn_release(warm);
}
BENCHMARK(BM_CompileCachedKey4KiB);

// C[M,N] = A[M,K] B[K,N] in fp16, B cached as the program's weights; the time
// includes both transposes and the surface copies.
void BM_MatmulF16(benchmark::State& state) {
  const int M = static_cast<int>(state.range(0));
  const int K = static_cast<int>(state.range(1));
  const int N = static_cast<int>(state.range(2));
  const std::vector<uint16_t> a = random_half(static_cast<size_t>(M) * K, 2);
  const std::vector<uint16_t> b = random_half(static_cast<size_t>(K) * N, 3);
  std::vector<uint16_t> c(static_cast<size_t>(M) * N);
  if (libvorn_matmul_f16(a.data(), b.data(), c.data(), M, K, N) != LIBVORN_OK) {  // compiles B
    state.SkipWithError(libvorn_last_error());
    return;
  }
  for (auto _ : state) {
    libvorn_matmul_f16(a.data(), b.data(), c.data(), M, K, N);
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * K * N, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MatmulF16)->Args({512, 2048, 2048})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
