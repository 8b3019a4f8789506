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
  const std::vector<uint16_t> x = random_half(48 * 48, -6.0f, 6.0f, 11);
  std::vector<double> relu(x.size()), sigmoid(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = half_to_float(x[i]);
    relu[i] = std::max(v, 0.0);
    sigmoid[i] = 1.0 / (1.0 + std::exp(-v));
  }
  libvorn_handle_t* relu_handle = libvorn_compile(LIBVORN_OP_RELU, shape, nullptr, 0);
  libvorn_handle_t* sigmoid_handle = libvorn_compile(LIBVORN_OP_SIGMOID, shape, nullptr, 0);
  ASSERT_TRUE(relu_handle && sigmoid_handle) << libvorn_last_error();

  EXPECT_EQ(libvorn_delta_reload(relu_handle), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(run(relu_handle, x, shape), relu, 0, 0));

  // The sigmoid's compiled file in the relu's place runs only after a reload.
  fs::copy_file(program_file_of(sigmoid_handle), program_file_of(relu_handle), fs::copy_options::overwrite_existing);
  EXPECT_TRUE(close_to(run(relu_handle, x, shape), relu, 0, 0));
  EXPECT_EQ(libvorn_delta_reload(relu_handle), LIBVORN_OK) << libvorn_last_error();
  EXPECT_TRUE(close_to(run(relu_handle, x, shape), sigmoid, 1e-3, 1.0 / 1024));
  libvorn_release(relu_handle);
  libvorn_release(sigmoid_handle);
}

TEST_F(DeltaReload, MissingProgramFileFailsWithTheEnginesReason) {
  const libvorn_shape_t shape = shape4(40, 32);
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_TANH, shape, nullptr, 0);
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
