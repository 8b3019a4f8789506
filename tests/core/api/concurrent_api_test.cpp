// Several threads compiling overlapping keys, executing, multiplying and
// releasing, with the cache flushed under them now and then (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// Four threads run twelve rounds each. A round compiles and runs one elementwise op, then a
// shared-B matmul. Every error or mismatch goes into one atomic counter, so no assertion fires off
// the main thread.
TEST(ConcurrentApi, CompileExecuteAndFlushOnOverlappingKeys) {
  ASSERT_EQ(libvorn_available(), 1);
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  constexpr int kChannels = 32;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // seq cycles through 16, 32 and 48 as i + t grows, so threads reach the same shape keys in
        // different rounds; for example t = 1, i = 2 gives 16 * (1 + 0) = 16.
        const int seq = 16 * (1 + (i + t) % 3);
        // Parity of i + t picks ADD or SILU; with seq's cycle of three, each thread covers all six
        // op-and-shape pairs every six rounds.
        const bool add = (i + t) % 2 == 0;
        const size_t n = static_cast<size_t>(kChannels) * seq;
        libvorn_handle_t* handle =
            libvorn_compile(add ? LIBVORN_OP_ADD : LIBVORN_OP_SILU, shape4(kChannels, seq), nullptr, 0);
        if (!handle) {
          ++failures;
          continue;
        }
        // Each thread uses its own value (0.25, 0.5, 0.75, 1.0), so a result crossing threads
        // would show as a mismatch.
        const float value = 0.25f * static_cast<float>(1 + t);
        std::vector<uint16_t> x(n, float_to_half(value)), out(n, 0);
        const int status = add ? libvorn_execute2(handle, x.data(), x.data(), out.data(),
                                                  shape4(kChannels, seq))
                               : libvorn_execute(handle, x.data(), out.data(), shape4(kChannels, seq));
        // Released before checking, since out already holds the result.
        libvorn_release(handle);
        // ADD gets x as both inputs, giving 2 * value; SILU of 0.25 is 0.25 / 1.7788, about
        // 0.1405.
        const double expected = add ? 2.0 * value : value / (1.0 + std::exp(-value));
        if (status != LIBVORN_OK || !close_to(out, std::vector<double>(n, expected), 2e-3, 2e-3)) {
          ++failures;
        }
        // Every thread multiplies by the same B: one cached program, shared.
        const int M = 16, K = 32, N = 16;
        // Each C entry sums K = 32 products of value * 0.5; for t = 0 that is 32 * 0.25 * 0.5 = 4.
        std::vector<uint16_t> a(M * K, float_to_half(value)), b(K * N, float_to_half(0.5f)), c(M * N, 0);
        if (libvorn_matmul_f16(a.data(), b.data(), c.data(), M, K, N) != LIBVORN_OK ||
            !close_to(c, std::vector<double>(M * N, K * value * 0.5), 1e-2, 1e-3)) {
          ++failures;
        }
        // Only thread 0 flushes, in rounds 4 and 9, while the others may be compiling or running
        // cached programs.
        if (t == 0 && i % 5 == 4) libvorn_cache_flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorn::test
