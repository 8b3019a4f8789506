// The engine's product core alone: the 2048 x 2048 fp16 weights of a 1x1
// convolution (packed once, as at load) against 512 fp16 tokens, written as
// fp16 (the shape behind `vorn.matmul` 512x2048x2048), on the worker pool;
// beside the register tile's own rate on operands that stay in L1 on every
// worker, the FMA peak the blocked product is measured against.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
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

void Product2048x2048x512_Engine(benchmark::State& state) {
  const int64_t m = 2048, k = 2048, n = 512;
  auto w = random_half(size_t(m * k), 1);
  auto x = random_half(size_t(k * n), 2);
  std::vector<uint16_t> y(size_t(m * n));
  gemm::PackedMatrix packed = gemm::pack_a({w.data(), DType::fp16, k, 1}, m, k);
  gemm::Operand a{{}, &packed};
  gemm::Operand b{{x.data(), DType::fp16, n, 1}, nullptr};
  gemm::Output c{y.data(), DType::fp16, n, 1, nullptr, nullptr};
  for (auto _ : state) gemm::multiply(m, k, n, a, b, c);
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * m * k * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  state.SetLabel(gemm::best_micro_kernel().name);
}

// Every worker runs the tile on its own A and B panels (L1-resident) for
// the same number of k-steps per call as the blocked product.
void TilePeak_Engine(benchmark::State& state) {
  const gemm::MicroKernel& kn = gemm::best_micro_kernel();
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

}  // namespace

BENCHMARK(Product2048x2048x512_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(TilePeak_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
