// Bundles written by write_bundle, loaded through the client connection and
// run with ane_execute_client on the software engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "graph/espresso_bundle.h"
#include "runtime/bridge/bridge_test_util.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using runtime::ane_last_error;

// A fresh bundle path below a directory removed at the end of the test.
class ClientPath : public BridgeTest {
 protected:
  // Base setup runs first; mkdtemp makes a unique directory per test, and a failed ASSERT stops
  // this test before any bundle is written.
  void SetUp() override {
    BridgeTest::SetUp();
    char templ[] = "/tmp/vorn_client_path_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  // Removes the directory with every bundle written under it, including the truncated one.
  void TearDown() override { fs::remove_all(root_); }
  // A projection bundle over `positions` positions whose weights are fp16
  // values w[o][i], stored as float32.
  std::string bundle(int ic, int oc, const std::vector<uint16_t>& w, const std::string& name = "p.mlmodelc",
                     int positions = 1) {
    // Widens each fp16 bit pattern to float, which holds every half exactly, so the bundle's
    // weights equal the fp16 values the reference uses.
    std::vector<float> weights(w.size());
    for (size_t k = 0; k < w.size(); ++k) weights[k] = float(from_half(w[k]));
    // Each bundle name is a directory below root_, so a test can hold several bundles side by
    // side.
    const std::string path = (root_ / name).string();
    EXPECT_TRUE(
        libvorn::graph::write_bundle(libvorn::graph::build_espresso_model(ic, oc, positions, weights), path));
    return path;
  }
  // y[o][p] for x given as [ic][positions].
  static std::vector<double> reference(int ic, int oc, const std::vector<uint16_t>& w, const std::vector<uint16_t>& x,
                                       int positions = 1) {
    // Output is laid out [oc][positions] (index o × positions + p); w is indexed o × ic + i and x
    // is indexed i × positions + p.
    std::vector<double> y(size_t(oc * positions), 0.0);
    for (int o = 0; o < oc; ++o)
      for (int i = 0; i < ic; ++i)
        for (int p = 0; p < positions; ++p)
          y[size_t(o * positions + p)] += from_half(w[size_t(o * ic + i)]) * from_half(x[size_t(i * positions + p)]);
    return y;
  }
  fs::path root_;
};

// One evaluation computes every position: one (the bundles written before
// batches), a few (the narrow product), 13 and 40 (no multiple of a register
// tile's width), each checked against float64 at every position.
TEST_F(ClientPath, ProjectionMatchesAFloat64ReferenceAtEveryPosition) {
  const int ic = 96, oc = 40;
  const auto w = random_halves(size_t(ic * oc), 31, 0.5);
  for (int positions : {1, 3, 13, 40}) {
    SCOPED_TRACE(positions);
    const auto x = random_halves(size_t(ic * positions), 32 + uint32_t(positions), 2.0);
    const std::string name = "p" + std::to_string(positions) + ".mlmodelc";
    ProgramPtr program(
        runtime::ane_load_mlmodelc(bundle(ic, oc, w, name, positions), ic, positions, oc, positions, "proj"));
    ASSERT_TRUE(program) << ane_last_error();
    // The engine reports one plane per channel, rounded up to 64 bytes.
    const uint64_t plane = (uint64_t(positions) * 2 + 63) / 64 * 64;
    EXPECT_EQ(program->input_row_stride, plane);
    EXPECT_EQ(program->output_row_stride, plane);
    // One plane per input channel: for 3 positions, 96 × 64 = 6144 bytes.
    EXPECT_EQ(program->input_alloc_size, plane * ic);
    // Surfaces are mapped by the first execution, not by the load.
    EXPECT_FALSE(program->surfaces_mapped);

    const std::vector<double> expected = reference(ic, oc, w, x, positions);
    for (int run = 0; run < 2; ++run) {  // the second run reuses the mapping
      // Prefilled with 0xFFFF so an element the run leaves unwritten does not keep a value from a
      // previous run.
      std::vector<uint16_t> y(size_t(oc * positions), 0xFFFF);
      ASSERT_TRUE(runtime::ane_execute_client(program.get(), x.data(), y.data())) << ane_last_error();
      EXPECT_TRUE(program->surfaces_mapped);
      for (size_t at = 0; at < y.size(); ++at)
        ASSERT_TRUE(close_to_reference(y[at], expected[at])) << at / size_t(positions) << "," << at % size_t(positions);
    }
    // Delta reload is refused for a program loaded from a bundle, with this exact message.
    EXPECT_FALSE(runtime::ane_delta_reload(program.get()));
    EXPECT_STREQ(ane_last_error(), "ane_delta_reload: invalid program or ANE unavailable");
  }
}

TEST_F(ClientPath, ConcurrentExecutionsAreKeptApart) {
  const int ic = 256, oc = 128, threads = 4;
  const auto w = random_halves(size_t(ic * oc), 41, 0.5);
  // One program is shared by all threads; each thread has its own input, expected values and
  // output buffer.
  ProgramPtr program(runtime::ane_load_mlmodelc(bundle(ic, oc, w), ic, 1, oc, 1, "shared"));
  ASSERT_TRUE(program) << ane_last_error();
  std::vector<std::vector<uint16_t>> inputs;
  std::vector<std::vector<double>> expected;
  for (int t = 0; t < threads; ++t) {
    inputs.push_back(random_halves(size_t(ic), 50 + uint32_t(t), 2.0));
    expected.push_back(reference(ic, oc, w, inputs.back()));
  }
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value so each worker keeps its own index while the other state is shared by
    // reference.
    workers.emplace_back([&, t] {
      std::vector<uint16_t> y(static_cast<size_t>(oc));
      // Many runs per thread make executions on the shared program overlap.
      for (int run = 0; run < 400; ++run) {
        if (!runtime::ane_execute_client(program.get(), inputs[size_t(t)].data(), y.data())) {
          ++wrong[size_t(t)];
          continue;
        }
        for (int o = 0; o < oc; ++o) {
          if (!close_to_reference(y[size_t(o)], expected[size_t(t)][size_t(o)])) {
            ++wrong[size_t(t)];
            // A run counts as wrong at most once, at its first bad output.
            break;
          }
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Every thread must finish with no failed or mismatched run.
  EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

TEST_F(ClientPath, LoadFailuresNameTheBundleProblem) {
  const std::string missing = (root_ / "missing.mlmodelc").string();
  // A missing bundle fails at the first file the compile opens, and the error names that path.
  EXPECT_FALSE(runtime::ane_load_mlmodelc(missing, 4, 1, 4, 1, "m"));
  EXPECT_EQ(std::string(ane_last_error()),
            "ane_load_mlmodelc: compileModel failed: " + missing + "/model.espresso.net: cannot open file");

  const std::string short_weights = bundle(4, 3, std::vector<uint16_t>(12, 0x3C00), "short.mlmodelc");
  // 4 × 3 float32 weights need 48 bytes after the 64-byte header; cutting the file to 64 + 40
  // leaves 8 bytes short.
  fs::resize_file(short_weights + "/model.espresso.weights", 64 + 40);
  EXPECT_FALSE(runtime::ane_load_mlmodelc(short_weights, 4, 1, 3, 1, "m"));
  EXPECT_EQ(std::string(ane_last_error()),
            "ane_load_mlmodelc: compileModel failed: " + short_weights +
                "/model.espresso.weights: header gives 48 bytes of values but the file holds 40");

  // A negative size is refused with a message giving both the input and output shapes.
  EXPECT_FALSE(runtime::ane_load_mlmodelc(short_weights, -1, 1, 3, 1, "m"));
  EXPECT_STREQ(ane_last_error(), "ane_load_mlmodelc: negative tensor size (input -1 x 1, output 3 x 1)");
}

}  // namespace
}  // namespace vorn::test
