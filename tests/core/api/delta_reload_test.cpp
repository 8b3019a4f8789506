// libvorn_delta_reload: the program is loaded again from its model directory
// without compiling, so what runs afterwards is the program file on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "core/handle.h"
#include "libvorn.h"
#include "runtime/ane_program.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

std::string program_file_of(libvorn_handle_t* handle) {
  return handle->entry->program->model_dir + "/model.hwx";
}

std::vector<uint16_t> run(libvorn_handle_t* handle, const std::vector<uint16_t>& x, libvorn_shape_t shape) {
  std::vector<uint16_t> y(x.size());
  EXPECT_EQ(libvorn_execute(handle, x.data(), y.data(), shape), LIBVORN_OK) << libvorn_last_error();
  return y;
}

// Shapes no other test of this suite uses, and a cache flush at the end: the
// programs below are altered on disk.
class DeltaReload : public ::testing::Test {
 protected:
  void TearDown() override { libvorn_cache_flush(); }
};

TEST_F(DeltaReload, RunsTheProgramFileOnDiskAfterReloading) {
  const libvorn_shape_t shape = shape4(48, 48);
  const std::vector<uint16_t> x = random_half(48 * 48, -4.0f, 4.0f, 11);
  std::vector<double> gelu(x.size()), silu(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = half_to_float(x[i]);
    gelu[i] = 0.5 * v * (1.0 + std::tanh(0.7979 * (v + 0.044715 * v * v * v)));
    silu[i] = v / (1.0 + std::exp(-v));
  }
  libvorn_handle_t* gelu_handle = libvorn_compile(LIBVORN_OP_GELU, shape, nullptr, 0);
  libvorn_handle_t* silu_handle = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);
  ASSERT_TRUE(gelu_handle && silu_handle) << libvorn_last_error();

  EXPECT_EQ(libvorn_delta_reload(gelu_handle), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(run(gelu_handle, x, shape), gelu, 2e-2, 1e-2));

  // The SiLU's compiled file in the GELU's place runs only after a reload.
  fs::copy_file(program_file_of(silu_handle), program_file_of(gelu_handle), fs::copy_options::overwrite_existing);
  EXPECT_TRUE(close_to(run(gelu_handle, x, shape), gelu, 2e-2, 1e-2));
  EXPECT_EQ(libvorn_delta_reload(gelu_handle), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(run(gelu_handle, x, shape), silu, 2e-2, 1e-2));
  libvorn_release(gelu_handle);
  libvorn_release(silu_handle);
}

TEST_F(DeltaReload, MissingProgramFileFailsWithTheEnginesReason) {
  const libvorn_shape_t shape = shape4(40, 32);
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_GELU, shape, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  const std::string dir = handle->entry->program->model_dir;
  fs::remove(program_file_of(handle));
  EXPECT_EQ(libvorn_delta_reload(handle), LIBVORN_ERR_RUNTIME);
  EXPECT_EQ(std::string(libvorn_last_error()),
            "libvorn_delta_reload failed: ane_delta_reload: load failed: no compiled program (.hwx) in " + dir);
  libvorn_release(handle);
}

// Reloads while other threads run the same program: every run succeeds and
// gives the program's result (a run used to fail with "the model is not
// loaded" when it fell between the reload's unload and load).
TEST_F(DeltaReload, ConcurrentRunsNeverFailOrChange) {
  const libvorn_shape_t shape = shape4(24, 32);
  const std::vector<uint16_t> x = random_half(24 * 32, -4.0f, 4.0f, 5);
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<double> silu(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = half_to_float(x[i]);
    silu[i] = v / (1.0 + std::exp(-v));
  }
  const std::vector<uint16_t> first = run(handle, x, shape);
  ASSERT_TRUE(close_to(first, silu, 2e-2, 1e-2));

  // Reloads go on for as long as the runners run, so the two always overlap.
  constexpr int kRunners = 3, kRuns = 4000;
  std::atomic<int> failed_runs{0}, changed_runs{0}, failed_reloads{0}, runners_left{kRunners}, reloads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRunners; ++t)
    threads.emplace_back([&] {
      std::vector<uint16_t> y(x.size());
      for (int i = 0; i < kRuns; ++i) {
        if (libvorn_execute(handle, x.data(), y.data(), shape) != LIBVORN_OK) {
          ++failed_runs;
        } else if (y != first) {
          ++changed_runs;
        }
      }
      --runners_left;
    });
  // A short pause between reloads: a run waits out a reload in progress, so
  // back-to-back reloads would starve the runners for seconds at a time.
  threads.emplace_back([&] {
    while (runners_left > 0 || reloads < 10) {
      if (libvorn_delta_reload(handle) != LIBVORN_OK) ++failed_reloads;
      ++reloads;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed_runs.load(), 0);
  EXPECT_EQ(changed_runs.load(), 0);
  EXPECT_EQ(failed_reloads.load(), 0);
  EXPECT_EQ(run(handle, x, shape), first);
  libvorn_release(handle);
}

}  // namespace
}  // namespace vorn::test
