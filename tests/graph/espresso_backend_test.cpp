// EspressoBackend: which projections it takes, the weights it writes, and a
// compiled graph whose single MATMUL runs through the client connection
// computing every sequence position.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame/opcodes.h"
#include "graph/espresso_backend.h"
#include "graph/espresso_bundle.h"
#include "graph/graph_executable.h"
#include "graph/mil_backend.h"
#include "platform/foundation/temporary_directory.h"
#include "runtime/bridge/bridge_test_util.h"

namespace libvorn::graph {
namespace {

using vorn::frame::OpCode;
using vorn::test::from_half;

// x [1, ic, 1, s] -> MATMUL -> [1, oc, 1, s], optionally followed by a RELU.
AneGraph projection(int ic, int oc, int s, const std::vector<uint16_t>& w, bool then_relu = false) {
  AneGraph graph;
  const uint32_t x = graph.add_input("x", {1, ic, 1, s});
  uint32_t y = graph.add_op(int32_t(OpCode::MATMUL), {x}, {1, oc, 1, s}, w.data(), w.size() * 2);
  if (then_relu) y = graph.add_op(int32_t(OpCode::RELU), {y}, {1, oc, 1, s}, nullptr, 0);
  graph.mark_output(y, "");
  return graph;
}

std::vector<uint16_t> execute(GraphExecutable& executable, const std::vector<uint16_t>& x, size_t out_count) {
  std::vector<uint16_t> y(out_count, 0xFFFF);
  EXPECT_TRUE(execute_graph(executable, {x.data()}, {x.size() * 2}, {y.data()}, {y.size() * 2}))
      << vorn::runtime::ane_last_error();
  return y;
}

// Bundles go with their program's final release; the tests still remove the
// ones they made (the model's key is its bundle path) in case a check failed.
class EspressoBackendTest : public vorn::test::BridgeTest {
 protected:
  void TearDown() override {
    for (const std::string& bundle : bundles_) std::filesystem::remove_all(std::filesystem::path(bundle).parent_path());
  }
  void forget(const GraphExecutable& executable) {
    for (const CompiledGroup& group : executable.groups) {
      const vorn::foundation::Value key = vorn::foundation::value_for_key(group.program->client_model, "key");
      if (const std::string* path = key.as_string()) bundles_.push_back(*path);
    }
  }
  std::vector<std::string> bundles_;
};

TEST_F(EspressoBackendTest, TakesOnlyASingleProjectionOfSequence16) {
  ASSERT_TRUE(vorn::runtime::ane_client_available());
  EspressoBackend backend;
  const std::vector<uint16_t> w(8 * 4, 0x3C00);
  struct Case {
    int s;
    bool then_relu;
    bool taken;
  };
  for (const Case& c : {Case{16, false, true}, Case{32, false, false}, Case{16, true, false}}) {
    AneGraph graph = projection(8, 4, c.s, w, c.then_relu);
    EXPECT_EQ(backend.supports(graph, partition(graph).at(0)), c.taken) << c.s << " " << c.then_relu;
    auto executable = compile_graph(graph);
    ASSERT_TRUE(executable);
    forget(*executable);
    EXPECT_EQ(executable->groups.at(0).program->client_model != nullptr, c.taken) << c.s << " " << c.then_relu;
  }
}

TEST_F(EspressoBackendTest, BundleRemovedWithItsProgram) {
  ASSERT_TRUE(vorn::runtime::ane_client_available());
  const std::vector<uint16_t> w(8 * 4, 0x3C00);
  AneGraph graph = projection(8, 4, 16, w);
  auto executable = compile_graph(graph);
  ASSERT_TRUE(executable);
  forget(*executable);
  ASSERT_EQ(bundles_.size(), 1u);
  const std::string bundle = bundles_[0];
  // Inside a fresh directory of its own in the private temporary directory,
  // readable by this user alone.
  const std::filesystem::path reserved = std::filesystem::path(bundle).parent_path();
  EXPECT_EQ(reserved.parent_path().string() + "/", vorn::foundation::temporary_directory());
  EXPECT_EQ(reserved.filename().string().rfind("libvorn_esp_", 0), 0u) << reserved;
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle + "/model.espresso.net"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(reserved)) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << entry.path();
  }
  // Still runs from it: x of ones gives 8 in every output of the first position.
  std::vector<uint16_t> x(8 * 16, 0x3C00);
  const auto y = execute(*executable, x, 4 * 16);
  for (int o = 0; o < 4; ++o) EXPECT_EQ(from_half(y[size_t(o) * 16]), 8.0) << o;
  executable.reset();
  EXPECT_FALSE(std::filesystem::exists(bundle));
  EXPECT_FALSE(std::filesystem::exists(reserved));
}

// A watcher that creates a directory beside every new bundle directory, where
// a bundle's name could once be taken first, makes no compile fail and loses
// nothing it made; another user cannot create anything there at all.
TEST_F(EspressoBackendTest, SquattersBesideBundlesChangeNothing) {
  ASSERT_TRUE(vorn::runtime::ane_client_available());
  namespace fs = std::filesystem;
  const fs::path parent = vorn::foundation::temporary_directory();
  std::atomic<bool> stop{false};
  std::set<std::string> squats;
  auto squat_pass = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(parent, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("libvorn_esp_", 0) != 0 || name.find('.') != std::string::npos) continue;
      const fs::path squat = parent / (name + ".mlmodelc");
      if (fs::create_directory(squat, ignored)) {
        std::ofstream(squat / "theirs") << "theirs";
        squats.insert(squat);
      }
    }
  };
  std::thread squatter([&] {
    while (!stop) squat_pass();
  });
  const std::vector<uint16_t> w(8 * 4, 0x3C00);
  std::vector<std::unique_ptr<GraphExecutable>> compiled;
  for (int i = 0; i < 20; ++i) {
    AneGraph graph = projection(8, 4, 16, w);
    compiled.push_back(compile_graph(graph));
    ASSERT_TRUE(compiled.back()) << i;
    forget(*compiled.back());
    ASSERT_NE(compiled.back()->groups.at(0).program->client_model, nullptr) << i;
  }
  stop = true;
  squatter.join();
  squat_pass();  // one beside every bundle directory still there
  EXPECT_GE(squats.size(), 20u);
  std::vector<uint16_t> x(8 * 16, 0x3C00);
  for (auto& executable : compiled) EXPECT_EQ(from_half(execute(*executable, x, 4 * 16)[0]), 8.0);
  compiled.clear();
  for (const std::string& squat : squats) EXPECT_TRUE(fs::is_regular_file(fs::path(squat) / "theirs")) << squat;
  for (const std::string& squat : squats) fs::remove_all(squat);

  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) return;  // no other user to play here
  const std::string theirs = (parent / "libvorn_esp_theirs").string();  // no allocation after fork
  const pid_t child = fork();
  if (child == 0) {
    const bool dropped = setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
    const bool refused = mkdir(theirs.c_str(), 0755) != 0 && errno == EACCES;
    _exit(dropped && refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(parent / "libvorn_esp_theirs"));
}

// w(i, o) is the fp16 element at i x 3 + o; the file lists w(0,0), w(1,0),
// w(0,1), w(1,1), w(0,2), w(1,2).
TEST_F(EspressoBackendTest, WeightsAreTransposedAndConvertedExactly) {
  const uint16_t w[2][3] = {{0x0001, 0x3C00, 0x7C00}, {0x8000, 0xC000, 0x3555}};
  std::vector<uint8_t> bytes(sizeof w);
  std::memcpy(bytes.data(), w, sizeof w);
  const std::vector<float> converted = espresso_weights(bytes, 2, 3);
  const uint32_t expected[6] = {0x33800000, 0x80000000, 0x3F800000, 0xC0000000, 0x7F800000, 0x3EAAA000};
  ASSERT_EQ(converted.size(), 6u);
  for (size_t k = 0; k < 6; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &converted[k], 4);
    EXPECT_EQ(bits, expected[k]) << k;
  }
  // In the bundle: the 64-byte header, then those six values.
  char directory[] = "/tmp/vorn_espresso_weights_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string bundle = std::string(directory) + "/b.mlmodelc";
  ASSERT_TRUE(write_bundle(build_espresso_model(2, 3, 1, converted), bundle));
  std::ifstream in(bundle + "/model.espresso.weights", std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(directory);
  ASSERT_EQ(file.size(), 64u + 24u);
  EXPECT_EQ(std::memcmp(file.data() + 64, expected, 24), 0);
  EXPECT_TRUE(espresso_weights({}, 2, 3).empty());
  EXPECT_THROW(espresso_weights(std::vector<uint8_t>(10), 2, 3), std::invalid_argument);
}

// [1, 512, 1, 16] -> [1, 256, 1, 16], the 16 positions evaluated as one
// batch: every position equals the MIL path's result and a float64 reference.
TEST_F(EspressoBackendTest, ProjectionComputesEveryPositionLikeTheMilPath) {
  const int ic = 512, oc = 256, s = 16;
  const auto w = vorn::test::random_halves(size_t(ic * oc), 61, 0.25);
  const auto x = vorn::test::random_halves(size_t(ic * s), 62, 2.0);
  AneGraph graph = projection(ic, oc, s, w);
  auto executable = compile_graph(graph);
  ASSERT_TRUE(executable);
  forget(*executable);
  ASSERT_TRUE(executable->groups.at(0).program->client_model);
  // All positions in one evaluation: the weights are read once per call.
  EXPECT_EQ(executable->groups.at(0).program->in_seq, s);
  EXPECT_EQ(executable->groups.at(0).program->out_seq, s);
  const auto y = execute(*executable, x, size_t(oc * s));

  const GraphGroup group = partition(graph).at(0);
  vorn::test::ProgramPtr mil(MilBackend().compile(graph, group, "mil"));
  ASSERT_TRUE(mil);
  vorn::test::Tensor in(x, executable->alloc_size), out(size_t(oc * s), executable->alloc_size);
  ASSERT_TRUE(vorn::runtime::ane_execute(mil.get(), in.surface(), out.surface()));
  const auto y_mil = out.values();

  for (int o = 0; o < oc; ++o) {
    for (int p = 0; p < s; ++p) {
      double reference = 0;
      for (int i = 0; i < ic; ++i) reference += from_half(w[size_t(i * oc + o)]) * from_half(x[size_t(i * s + p)]);
      const size_t at = size_t(o * s + p);
      ASSERT_TRUE(vorn::test::close_to_reference(y[at], reference)) << o << "," << p;
      // Both round one fp32 sum, possibly summed in another order.
      ASSERT_TRUE(vorn::test::close_to_reference(y[at], from_half(y_mil[at]))) << o << "," << p;
    }
  }
}

}  // namespace
}  // namespace libvorn::graph
