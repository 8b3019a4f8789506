// HwxBackend on the software engine: which route each activation takes, what
// the caches keep, and that a patched program file computes exactly what a
// direct MIL compilation of the same activation computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "frame/opcodes.h"
#include "graph/hwx_backend.h"
#include "graph/mil_backend.h"
#include "graph/partition.h"
#include "runtime/bridge/bridge_test_util.h"

namespace libvorn::graph {
namespace {

using vorn::frame::OpCode;
using vorn::test::from_half;
using vorn::test::ProgramPtr;
using vorn::test::Tensor;

struct Activation {
  OpCode op;
  const char* name;
  std::function<double(double)> reference;
};

const Activation kActivations[] = {
    {OpCode::RELU, "relu", [](double x) { return std::max(x, 0.0); }},
    {OpCode::TANH, "tanh", [](double x) { return std::tanh(x); }},
    {OpCode::SIGMOID, "sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
    // The fragment's constants, as fp16 holds them: 1/6 is 0.16668701, 0.01 is 0.0099945068.
    {OpCode::HARDSWISH, "hardswish",
     [](double x) { return x * (std::max(x + 3.0, 0.0) - std::max(x - 3.0, 0.0)) * 0.16668701171875; }},
    {OpCode::LEAKY_RELU, "leaky_relu", [](double x) { return x > 0 ? x : x * 0.0099945068359375; }},
    {OpCode::ELU, "elu", [](double x) { return x > 0 ? x : std::expm1(x); }},
};

// One activation node on a graph input; the graph and its only group.
struct OneNode {
  OneNode(OpCode op, int c, int s) {
    const TensorShape shape{1, c, 1, s};
    const uint32_t x = graph.add_input("x", shape);
    graph.mark_output(graph.add_op(int32_t(op), {x}, shape, nullptr, 0), "");
    group = partition(graph).at(0);
  }
  AneGraph graph;
  GraphGroup group;
};

std::vector<uint16_t> run(vorn::runtime::AneProgram* program, const std::vector<uint16_t>& x) {
  Tensor in(x), out(x.size());
  EXPECT_TRUE(vorn::runtime::ane_execute(program, in.surface(), out.surface())) << vorn::runtime::ane_last_error();
  return out.values();
}

// A program that came through ane_load_hwx carries the stub's parameter names;
// one compiled from generated MIL has none.
bool loaded_from_file(const vorn::runtime::AneProgram* program) { return !program->input_names.empty(); }

class HwxBackendTest : public vorn::test::BridgeTest {
 protected:
  ProgramPtr compile(OpCode op, int c, int s) {
    OneNode one(op, c, s);
    EXPECT_TRUE(backend.supports(one.graph, one.group));
    return ProgramPtr(backend.compile(one.graph, one.group, "act"));
  }
  HwxBackend backend;
};

TEST_F(HwxBackendTest, SupportsOnlySingleActivations) {
  for (int op = 0; op <= 48; ++op) {
    OneNode one(OpCode(op), 16, 16);
    EXPECT_EQ(backend.supports(one.graph, one.group), op >= 41 && op <= 46) << op;
  }
  AneGraph chain;
  const TensorShape shape{1, 16, 1, 16};
  const uint32_t x = chain.add_input("x", shape);
  const uint32_t r = chain.add_op(int32_t(OpCode::RELU), {x}, shape, nullptr, 0);
  chain.mark_output(chain.add_op(int32_t(OpCode::TANH), {r}, shape, nullptr, 0), "");
  EXPECT_FALSE(backend.supports(chain, partition(chain).at(0)));
}

// RELU, then SIGMOID, then RELU again at one shape; then TANH, first met at
// another shape, patched into the RELU file with a different code length.
TEST_F(HwxBackendTest, CachesFillAndLaterActivationsLoadPatchedFiles) {
  const std::pair<int32_t, int32_t> a{64, 256};
  ProgramPtr relu = compile(OpCode::RELU, 64, 256);
  ASSERT_TRUE(relu) << vorn::runtime::ane_last_error();
  EXPECT_FALSE(loaded_from_file(relu.get()));
  ASSERT_EQ(backend.program_files.count(a), 1u);
  const std::vector<uint8_t> relu_file = backend.program_files[a];
  ASSERT_EQ(backend.op_params.count(41), 1u);

  ProgramPtr sigmoid = compile(OpCode::SIGMOID, 64, 256);
  ASSERT_TRUE(sigmoid);
  EXPECT_FALSE(loaded_from_file(sigmoid.get()));  // no words for SIGMOID yet
  EXPECT_EQ(backend.program_files[a], relu_file);  // the shape keeps the first file
  EXPECT_EQ(backend.op_params.count(43), 1u);

  ProgramPtr relu_again = compile(OpCode::RELU, 64, 256);
  ASSERT_TRUE(relu_again);
  EXPECT_TRUE(loaded_from_file(relu_again.get()));
  EXPECT_EQ(relu_again->input_names, std::vector<std::string>{"t0"});
  EXPECT_EQ(relu_again->output_names, std::vector<std::string>{"t1"});

  ProgramPtr tanh_elsewhere = compile(OpCode::TANH, 32, 64);
  ASSERT_TRUE(tanh_elsewhere);
  const HwxParams relu_words = backend.op_params[41], tanh_words = backend.op_params[42];
  ASSERT_NE(relu_words.p4, tanh_words.p4);  // different code lengths: the block moves
  ProgramPtr tanh = compile(OpCode::TANH, 64, 256);
  ASSERT_TRUE(tanh);
  EXPECT_TRUE(loaded_from_file(tanh.get()));
  const std::vector<uint8_t> patched = find_hwx(tanh->model_dir);
  ASSERT_FALSE(patched.empty());
  for (size_t field : {0x208, 0x250, 0x260}) {
    uint32_t before, after;
    std::memcpy(&before, relu_file.data() + field, 4);
    std::memcpy(&after, patched.data() + field, 4);
    EXPECT_NE(before, after) << std::hex << field;
  }

  const auto x = vorn::test::random_halves(64 * 256, 3, 6.0);
  const auto y_relu = run(relu_again.get(), x), y_sigmoid = run(sigmoid.get(), x), y_tanh = run(tanh.get(), x);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = from_half(x[i]);
    ASSERT_TRUE(vorn::test::close_to_reference(y_relu[i], std::max(v, 0.0))) << i;
    ASSERT_TRUE(vorn::test::close_to_reference(y_sigmoid[i], 1.0 / (1.0 + std::exp(-v)))) << i;
    ASSERT_TRUE(vorn::test::close_to_reference(y_tanh[i], std::tanh(v))) << i;
  }
}

// Every activation at two shapes, patched from a RELU file and from a SIGMOID
// file, computes what MilBackend's program of that activation computes.
TEST_F(HwxBackendTest, PatchedFilesMatchDirectCompilationForEveryActivation) {
  const std::pair<int, int> shapes[] = {{64, 256}, {48, 32}};
  ProgramPtr relu_file = compile(OpCode::RELU, shapes[0].first, shapes[0].second);
  ProgramPtr sigmoid_file = compile(OpCode::SIGMOID, shapes[1].first, shapes[1].second);
  ASSERT_TRUE(relu_file && sigmoid_file);
  for (const Activation& act : kActivations) {
    ProgramPtr words = compile(act.op, 16, 16);  // harvests this activation's words
    ASSERT_TRUE(words) << act.name;
    for (const auto& [c, s] : shapes) {
      SCOPED_TRACE(std::string(act.name) + " at " + std::to_string(c) + "x" + std::to_string(s));
      ProgramPtr patched = compile(act.op, c, s);
      ASSERT_TRUE(patched) << vorn::runtime::ane_last_error();
      EXPECT_TRUE(loaded_from_file(patched.get()));
      OneNode one(act.op, c, s);
      ProgramPtr direct(MilBackend().compile(one.graph, one.group, "direct"));
      ASSERT_TRUE(direct);
      const auto x = vorn::test::random_halves(size_t(c * s), uint32_t(c + s), 5.0);
      const auto y = run(patched.get(), x);
      EXPECT_EQ(y, run(direct.get(), x));
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(vorn::test::close_to_reference(y[i], act.reference(from_half(x[i])), 4.0 / 1024)) << i;
      }
    }
  }
}

// A cached file that does not load sends the activation to MilBackend.
TEST_F(HwxBackendTest, AFileThatDoesNotLoadFallsBackToMil) {
  std::vector<uint8_t> broken(20000, 0x33);
  const uint32_t magic = kHwxMagic;
  std::memcpy(broken.data(), &magic, 4);
  backend.program_files[std::make_pair(32, 32)] = broken;
  backend.op_params[41] = HwxParams{1, 2, 3, 4, 0x18};
  ProgramPtr program = compile(OpCode::RELU, 32, 32);
  ASSERT_TRUE(program) << vorn::runtime::ane_last_error();
  EXPECT_FALSE(loaded_from_file(program.get()));
  EXPECT_EQ(backend.program_files[std::make_pair(32, 32)], broken);  // entries are never replaced
  const auto x = vorn::test::random_halves(32 * 32, 9);
  const auto y = run(program.get(), x);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(from_half(y[i]), std::max(from_half(x[i]), 0.0)) << i;
}

}  // namespace
}  // namespace libvorn::graph
