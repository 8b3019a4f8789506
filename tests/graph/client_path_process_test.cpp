// Client-connection behaviour that needs a framework variant, which is loaded
// once per process: each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "graph/espresso_bundle.h"
#include "platform/neural_engine/framework.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using foundation::Args;
using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::Object;
using foundation::Value;

std::atomic<int> g_maps{0}, g_evaluations{0};
bool g_report_plane_stride_only = false;

// The engine's framework with the client's map and evaluate messages counted
// and, when asked, a model that reports a 128-byte plane stride and no batch
// stride.
std::shared_ptr<foundation::Framework> counting_framework() {
  auto framework = neural_engine::make_framework();
  auto client = framework->class_named("_ANEClient")->clone();
  auto counted = [&client](const char* selector, std::atomic<int>* counter) {
    foundation::Method original = *client->instance_method(foundation::sel(selector));
    client->add_instance_method(selector, [original, counter](Object& self, const Args& args, Id* error) {
      ++*counter;
      return original(self, args, error);
    });
  };
  counted("mapIOSurfacesWithModel:request:cacheInference:error:", &g_maps);
  counted("doEvaluateDirectWithModel:options:request:qos:error:", &g_evaluations);
  framework->replace_class(client);
  if (g_report_plane_stride_only) {
    auto model = framework->class_named("_ANEModel")->clone();
    model->add_instance_method("valueForKey:", [](Object&, const Args&, Id*) -> Value {
      Dict live{{"planeStride", Value(uint64_t(128))}};
      Dict status{{"liveInputList", Value(Array{Value(live)})}, {"liveOutputList", Value(Array{Value(live)})}};
      return Value(Dict{{"networkStatusList", Value(Array{Value(status)})}});
    });
    framework->replace_class(model);
  }
  return framework;
}

std::string g_bundle_root;  // removed when the child finishes

[[noreturn]] void finish(bool ok, const std::string& detail) {
  std::error_code ignored;
  if (!g_bundle_root.empty()) fs::remove_all(g_bundle_root, ignored);
  std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Loads a bundle of an ic -> oc projection with all weights 1.
runtime::AneProgram* load_projection(int ic, int oc, int in_channels) {
  runtime::register_platform_frameworks();
  foundation::register_framework(runtime::kAneFrameworkPath, &counting_framework);
  if (runtime::ane_init() != runtime::kAneAvailable) finish(false, runtime::ane_load_error());
  char templ[] = "/tmp/vorn_client_process_XXXXXX";
  if (!mkdtemp(templ)) finish(false, "mkdtemp");
  g_bundle_root = templ;
  const std::string path = std::string(templ) + "/p.mlmodelc";
  const auto model = libvorn::graph::build_espresso_model(ic, oc, 1, std::vector<float>(size_t(ic * oc), 1.0f));
  if (!libvorn::graph::write_bundle(model, path)) finish(false, "write_bundle");
  runtime::AneProgram* program = runtime::ane_load_mlmodelc(path, in_channels, 1, oc, 1, "p");
  if (!program) finish(false, runtime::ane_last_error());
  return program;
}

class ClientProcessDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void map_once_evaluate_twice() {
  runtime::AneProgram* program = load_projection(8, 4, 8);
  std::vector<uint16_t> x(8, 0x3C00), y(4, 0);  // ones: every output is 8
  bool ok = runtime::ane_execute_client(program, x.data(), y.data()) &&
            runtime::ane_execute_client(program, x.data(), y.data());
  ok = ok && g_maps == 1 && g_evaluations == 2 && y == std::vector<uint16_t>(4, 0x4800);
  finish(ok, "maps " + std::to_string(g_maps) + ", evaluations " + std::to_string(g_evaluations) + ", " +
                 runtime::ane_last_error());
}

TEST_F(ClientProcessDeathTest, SecondExecutionSendsNoMappingMessage) {
  EXPECT_EXIT(map_once_evaluate_twice(), ::testing::ExitedWithCode(0), "maps 1, evaluations 2");
}

// No input rows: nothing is read from the input, and the model still runs.
void execute_without_input_channels() {
  runtime::AneProgram* program = load_projection(8, 4, 0);
  std::vector<uint16_t> y(4, 0xFFFF);
  bool ok = runtime::ane_execute_client(program, nullptr, y.data());
  ok = ok && g_evaluations == 1 && y == std::vector<uint16_t>(4, 0);
  finish(ok, "evaluations " + std::to_string(g_evaluations) + ", " + runtime::ane_last_error());
}

TEST_F(ClientProcessDeathTest, NoInputChannelsCopiesNothingAndStillEvaluates) {
  EXPECT_EXIT(execute_without_input_channels(), ::testing::ExitedWithCode(0), "evaluations 1");
}

// A reported row stride with no batch stride: 512 rows of 128 bytes need a
// 65536-byte surface, and row i is staged at byte i x 128.
void plane_stride_without_batch_stride() {
  g_report_plane_stride_only = true;
  runtime::AneProgram* program = load_projection(512, 4, 512);
  bool ok = program->input_row_stride == 128 && program->input_alloc_size == 65536 &&
            iosurface::alloc_size(program->input_surface) >= 65536;
  std::vector<uint16_t> x(512), y(4);
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint16_t(i + 1);
  ok = ok && runtime::ane_execute_client(program, x.data(), y.data());
  const auto* staged = static_cast<const uint8_t*>(iosurface::base_address(program->input_surface));
  for (size_t i = 0; ok && i < x.size(); ++i) {
    uint16_t v;
    std::memcpy(&v, staged + i * 128, 2);
    ok = v == x[i];
  }
  finish(ok, "row stride " + std::to_string(program->input_row_stride) + ", size " +
                 std::to_string(program->input_alloc_size) + ", " + runtime::ane_last_error());
}

TEST_F(ClientProcessDeathTest, PlaneStrideAloneSizesTheSurfaceForEveryRow) {
  EXPECT_EXIT(plane_stride_without_batch_stride(), ::testing::ExitedWithCode(0), "row stride 128, size 65536");
}

}  // namespace
}  // namespace vorn::test
