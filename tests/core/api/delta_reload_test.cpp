// libvorn_delta_reload: the program is loaded again from its model directory
// without compiling, so what runs afterwards is the program file on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace vorn::test
