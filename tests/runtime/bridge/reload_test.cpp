// Reloading without compiling: delta reload of a loaded program, precompiled
// program files loaded through a stub, and the sizes of client-connection
// staging surfaces.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge_test_util.h"
#include "platform/foundation/temporary_directory.h"
#include "platform/neural_engine/framework.h"
#include "platform/neural_engine/framework/classes.h"
#include "runtime/ane_program.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using runtime::ane_last_error;

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ReloadTest = BridgeTest;

TEST_F(ReloadTest, DeltaReloadRefusals) {
  EXPECT_FALSE(runtime::ane_delta_reload(nullptr));
  EXPECT_STREQ(ane_last_error(), "ane_delta_reload: invalid program or ANE unavailable");
  runtime::AneProgram client_program;  // a client-connection record has no in-memory model
  EXPECT_FALSE(runtime::ane_delta_reload(&client_program));
  EXPECT_STREQ(ane_last_error(), "ane_delta_reload: invalid program or ANE unavailable");

  ProgramPtr program = compile(mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y"));
  ASSERT_TRUE(program) << ane_last_error();
  const std::string dir = program->model_dir;
  program->model_dir.clear();
  EXPECT_FALSE(runtime::ane_delta_reload(program.get()));
  EXPECT_STREQ(ane_last_error(), "ane_delta_reload: model_dir not set");
  program->model_dir = dir;
  EXPECT_TRUE(runtime::ane_delta_reload(program.get())) << ane_last_error();
}

// A sigmoid's compiled file loaded in place of the relu stub computes the
// sigmoid, under the caller's names.
TEST_F(ReloadTest, LoadHwxRunsTheGivenProgramFile) {
  const int c = 32, s = 64;
  ProgramPtr sigmoid = compile(mil_program(c, s, {"x"}, {{"y", "sigmoid", "x=x"}}, "y"));
  ASSERT_TRUE(sigmoid) << ane_last_error();
  const std::vector<uint8_t> file = read_bytes(sigmoid->model_dir + "/model.hwx");

  ProgramPtr loaded(runtime::ane_load_hwx(file, c, s, "x", "y", ""));
  ASSERT_TRUE(loaded) << ane_last_error();
  EXPECT_EQ(loaded->name, "");
  EXPECT_EQ(loaded->input_names, std::vector<std::string>{"x"});
  EXPECT_EQ(loaded->output_names, std::vector<std::string>{"y"});
  EXPECT_EQ(read_bytes(loaded->model_dir + "/model.hwx"), file);

  const auto x = random_halves(size_t(c * s), 7, 8.0);
  Tensor in(x), out(x.size());
  ASSERT_TRUE(runtime::ane_execute(loaded.get(), in.surface(), out.surface())) << ane_last_error();
  const auto y = out.values();
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(close_to_reference(y[i], 1.0 / (1.0 + std::exp(-from_half(x[i]))))) << i;
  }

  ProgramPtr named(runtime::ane_load_hwx(file, c, s, "x", "y", "act"));
  ASSERT_TRUE(named) << ane_last_error();
  EXPECT_EQ(named->name, "act");
}

TEST_F(ReloadTest, LoadHwxWithAnUnreadableFileFailsTheReload) {
  const std::string expected_prefix = "ane_load_hwx: reload failed: ";
  EXPECT_FALSE(runtime::ane_load_hwx(std::vector<uint8_t>(20000, 0x5A), 16, 16, "x", "y", "bad"));
  const std::string error = ane_last_error();
  EXPECT_EQ(error.rfind(expected_prefix, 0), 0u) << error;
  EXPECT_NE(error.find("model.hwx"), std::string::npos) << error;
}

// Rows of seq values rounded up to 64 bytes, at least 49152 bytes, strides
// the model reports taking over, and always room for every row copied.
TEST(ClientSurfaceLayout, DefaultsAndReportedStrides) {
  struct Case {
    int32_t channels, seq;
    uint64_t batch_stride, plane_stride;
    uint64_t row_stride, alloc_size;
  };
  const Case cases[] = {
      {4, 20, 0, 0, 64, 49152},
      {4, 33, 0, 0, 128, 49152},
      {64, 8, 0, 0, 64, 49152},
      {64, 8, 8192, 0, 64, 8192},
      {1024, 32, 0, 0, 64, 65536},
      {512, 16, 0, 128, 128, 65536},   // a row stride alone still sizes the surface
      {512, 16, 1024, 128, 128, 65536},  // so does a batch stride too small for the rows
      {512, 16, 131072, 256, 256, 131072},
      {0, 16, 0, 0, 64, 49152},
      {2, 100, 0, 64, 64, 49152},  // rows wider than the stride: the copies still fit
      {1024, 100, 1024, 64, 64, 1024 * 200},
      {2, 16, 0, uint64_t(1) << 63, uint64_t(1) << 63, 0},  // reported strides that overflow: no size
      {3, 16, 4096, uint64_t(1) << 63, uint64_t(1) << 63, 0},
  };
  for (const Case& c : cases) {
    runtime::ClientSurfaceLayout layout = runtime::client_surface_layout(c.channels, c.seq, c.batch_stride, c.plane_stride);
    EXPECT_EQ(layout.row_stride, c.row_stride) << c.channels << "x" << c.seq;
    EXPECT_EQ(layout.alloc_size, c.alloc_size) << c.channels << "x" << c.seq;
  }
}

TEST(ClientPathRefusals, ExecuteClientWithoutAClientProgram) {
  EXPECT_FALSE(runtime::ane_execute_client(nullptr, nullptr, nullptr));
  EXPECT_STREQ(ane_last_error(), "ane_execute_client: invalid program");
  runtime::AneProgram in_memory;
  EXPECT_FALSE(runtime::ane_execute_client(&in_memory, nullptr, nullptr));
  EXPECT_STREQ(ane_last_error(), "ane_execute_client: invalid program");
}

class ReloadProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A framework whose in-memory model compiles and loads without leaving any
// program file, and counts its unloads.
int g_unloads = 0;
std::shared_ptr<foundation::Framework> framework_without_program_files() {
  auto framework = neural_engine::make_framework();
  auto model = framework->class_named("_ANEInMemoryModel")->clone();
  auto yes = [](foundation::Object&, const foundation::Args&, foundation::Id*) { return foundation::Value(true); };
  model->add_instance_method("compileWithQoS:options:error:", yes);
  model->add_instance_method("loadWithQoS:options:error:", yes);
  model->add_instance_method("unloadWithQoS:error:", [](foundation::Object&, const foundation::Args&, foundation::Id*) {
    ++g_unloads;
    return foundation::Value(true);
  });
  framework->replace_class(model);
  return framework;
}

void load_hwx_without_program_file() {
  runtime::register_platform_frameworks();
  foundation::register_framework(runtime::kAneFrameworkPath, &framework_without_program_files);
  if (runtime::ane_init() != runtime::kAneAvailable) std::_Exit(2);
  runtime::AneProgram* program = runtime::ane_load_hwx(std::vector<uint8_t>(16480, 0), 16, 16, "x", "y", "n");
  const std::string error = ane_last_error();
  const std::string prefix = "ane_load_hwx: no .hwx file found in model_dir " + foundation::temporary_directory();
  std::fprintf(stderr, "%s\n", error.c_str());
  // The stub was released: its model unloaded once.
  std::_Exit(!program && error.rfind(prefix, 0) == 0 && g_unloads == 1 ? 0 : 1);
}

TEST_F(ReloadProcessDeathTest, LoadHwxWithoutAProgramFileReleasesTheStub) {
  EXPECT_EXIT(load_hwx_without_program_file(), ::testing::ExitedWithCode(0), "no .hwx file found");
}

}  // namespace
}  // namespace vorn::test
