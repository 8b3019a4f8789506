// The engine's product core alone: the 2048 x 2048 fp16 weights of a 1x1
// convolution (packed once, as at load) against 512 fp16 tokens, written as
// fp16 (the shape behind `vorn.matmul` 512x2048x2048), on the worker pool,
// with the kernel the dispatch picks and with the FMA kernel alone; beside
// each kernel's own rate on operands that stay in L1 on every worker, the
// peak the blocked product is measured against (for the tile units: the
// four bf16 products per fp16 product counted as one).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/gemm/amx.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/gemm/tiles_amx.h"
#include "platform/neural_engine/kernels/parallel.h"

namespace {

using namespace vorn::neural_engine;

std::vector<uint16_t> random_half(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = float_to_half(u(rng));
  return v;
}

// m x k fp16 weights packed ahead times k x n fp16 tokens, fp16 out; with
// `tiles`, straight on the tile units whatever the size.
void product(benchmark::State& state, const gemm::MicroKernel& kernel, int64_t m, int64_t k, int64_t n,
             bool tiles = false) {
  auto w = random_half(size_t(m * k), 1);
  auto x = random_half(size_t(k * n), 2);
  std::vector<uint16_t> y(size_t(m * n));
  gemm::PackedMatrix packed = gemm::pack_a({w.data(), DType::fp16, k, 1}, m, k, kernel);
  gemm::Operand a{{}, &packed};
  gemm::Operand b{{x.data(), DType::fp16, n, 1}, nullptr};
  gemm::Output c{y.data(), DType::fp16, n, 1, nullptr, nullptr};
  for (auto _ : state) {
    if (tiles) gemm::multiply_on_tiles(m, k, n, a, b, c);
    else gemm::multiply(m, k, n, a, b, c, kernel);
  }
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * m * k * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  state.SetLabel(kernel.name);
}

const gemm::MicroKernel& fma_kernel() {
  return gemm::cpu_has_avx512() ? gemm::micro_kernel_avx512() : gemm::micro_kernel_avx2();
}

void Product2048x2048x512_Engine(benchmark::State& state) { product(state, gemm::best_micro_kernel(), 2048, 2048, 512); }

void Product2048x2048x512_FmaKernel(benchmark::State& state) {
  product(state, fma_kernel(), 2048, 2048, 512);
}

// Every worker runs the tile on its own A and B panels (L1-resident) for
// the same number of k-steps per call as the blocked product.
void TilePeak_FmaKernel(benchmark::State& state) {
  const gemm::MicroKernel& kn = fma_kernel();
  const size_t width = parallel_width();
  const int64_t calls = 20000;
  for (auto _ : state) {
    parallel_for(width, 1, [&](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) {
        // Random operands: an FMA unit fed zeros draws less power, and may run faster.
        std::mt19937 rng(uint32_t(t + 1));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> a(size_t(kn.kc * kn.mr)), c(size_t(kn.mr * kn.nr), 0.0f);
        alignas(64) static thread_local float b[512 * 64];
        for (float& v : a) v = u(rng);
        for (float& v : b) v = u(rng);
        for (int64_t i = 0; i < calls; ++i) kn.tile(kn.kc, a.data(), b, c.data(), kn.nr, true);
        benchmark::DoNotOptimize(c.data());
      }
    });
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * double(width) * calls * kn.kc * kn.mr * kn.nr,
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
  state.SetLabel(kn.name);
}

// The same on the tile units: every worker runs 32 x 32 blocks over 4
// k-blocks of 32 (A and B blocks 16 KiB each), as the blocked product does.
void TilePeak_TileUnits(benchmark::State& state) {
  if (!gemm::amx_usable()) {
    state.SkipWithError("no AMX tile units here (or VORN_ENGINE_AMX=0)");
    return;
  }
  const size_t width = parallel_width();
  const int64_t calls = 20000, blocks = 4;
  for (auto _ : state) {
    parallel_for(width, 1, [&](size_t, size_t) {
      // Values near 1: hi and lo parts both in use, like real operands.
      std::vector<float> values(32 * 32);
      std::mt19937 rng(3);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (float& v : values) v = half_to_float(float_to_half(u(rng)));
      alignas(64) static thread_local uint8_t a[4 * 4096], b[4 * 4096];
      alignas(64) static thread_local float c[32 * 32];
      for (int64_t i = 0; i < blocks; ++i) {
        gemm::split_a_block(values.data(), a + i * 4096);
        gemm::split_b_block(values.data(), b + i * 4096);
      }
      gemm::configure_tiles();
      for (int64_t i = 0; i < calls; ++i) gemm::tile_product(blocks, a, b, c, 32, true, nullptr);
      gemm::release_tiles();
      benchmark::DoNotOptimize(c);
    });
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * double(width) * calls * blocks * 32 * 32 * 32,
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
  state.SetLabel("amx bf16x4 32x32");
}

// Where the tile units start to pay: shapes around the dispatch's limits
// (m, k, n; fp16 A packed ahead), on the FMA kernel (last argument 0) and
// on the tile units whatever the size (1).
void Crossover(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const bool tiles = state.range(3) != 0;
  if (tiles && !gemm::amx_usable()) {
    state.SkipWithError("no AMX tile units here (or VORN_ENGINE_AMX=0)");
    return;
  }
  product(state, tiles ? gemm::micro_kernel_amx() : fma_kernel(), m, k, n, tiles);
}

}  // namespace

BENCHMARK(Product2048x2048x512_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Product2048x2048x512_FmaKernel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(TilePeak_TileUnits)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(TilePeak_FmaKernel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK(Crossover)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ArgsProduct({{64, 128}, {64, 256}, {32, 64}, {0, 1}})
    ->Args({2048, 2048, 32, 0})
    ->Args({2048, 2048, 32, 1})
    ->Args({2048, 2048, 64, 0})
    ->Args({2048, 2048, 64, 1});

BENCHMARK_MAIN();
