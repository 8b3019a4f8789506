// The graph C API's argument checks and messages, and the refusals of
// libvorn_graph_execute that come before anything is staged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "graph/graph_handles.h"
#include "graph/graph_test_support.h"

namespace vorn::graph_test {
namespace {

using test::has_line;
using test::LogCapture;

// Checks the graph C API's argument checks: null graphs, shapes and pointers, sample counts and
// value ranges. Builder calls return -1 and the others return -7, each with exact last_error text.
// Other tests check the PWL weight layout and compile failures from validation and from lowering,
// including the logged error line. A fixture with two outputs drives libvorn_graph_execute through
// refused calls and then checks that its output buffers are unchanged before one successful run.
// The tests compare last_error through an owned std::string.
std::string last_error() { return libvorn_last_error(); }

TEST(GraphApi, NullGraphAndNullShape) {
  const libvorn_shape_t s = shape4(8, 16);
  const uint32_t ids[1] = {0};
  const float samples[2] = {0, 1};
  // status is the expected return value. A null message marks the one success, whose last error is
  // not checked.
  struct Case {
    std::function<int32_t()> call;
    int32_t status;
    const char* message;
  };
  GraphPtr g = new_graph();
  ASSERT_EQ(input(g.get(), 8, 16), 0);
  // The cases run in order against one graph. Only the RELU call (op 41) succeeds and adds tensor
  // 1, which is why later messages count 2 tensors. The first four cases show the null-graph check
  // coming first.
  const Case cases[] = {
      {[&] { return libvorn_graph_add_input(nullptr, "x", &s); }, -1, "libvorn_graph_add_input: null graph"},
      {[&] { return libvorn_graph_add_op(nullptr, 41, ids, 1, &s, nullptr, 0); }, -1, "libvorn_graph_add_op: null graph"},
      {[&] { return libvorn_graph_add_pwl_activation(nullptr, 0, &s, samples, 1, 0, 1); }, -1,
       "libvorn_graph_add_pwl_activation: null graph"},
      {[&] { return libvorn_graph_mark_output(nullptr, 0, nullptr); }, -7, "libvorn_graph_mark_output: null graph"},
      {[&] { return libvorn_graph_add_input(g.get(), "x", nullptr); }, -1, "libvorn_graph_add_input: null shape"},
      {[&] { return libvorn_graph_add_op(g.get(), 41, ids, 1, nullptr, nullptr, 0); }, -1,
       "libvorn_graph_add_op: null shape"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, nullptr, samples, 2, 0, 1); }, -1,
       "libvorn_graph_add_pwl_activation: null shape"},
      {[&] { return libvorn_graph_add_op(g.get(), 41, nullptr, 1, &s, nullptr, 0); }, -1,
       "libvorn_graph_add_op: null input_ids"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, &s, samples, 1, 0, 1); }, -1,
       "libvorn_graph_add_pwl_activation: need at least 2 sample points"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, &s, nullptr, 4, 0, 1); }, -1,
       "libvorn_graph_add_pwl_activation: need at least 2 sample points"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, &s, samples, 2, 1, -1); }, -1,
       "libvorn_graph_add_pwl_activation: x_min (1) must be below x_max (-1), both finite"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, &s, samples, 2, 0.5f, 0.5f); }, -1,
       "libvorn_graph_add_pwl_activation: x_min (0.5) must be below x_max (0.5), both finite"},
      {[&] { return libvorn_graph_add_pwl_activation(g.get(), 0, &s, samples, 2, 0, std::nanf("")); }, -1,
       "libvorn_graph_add_pwl_activation: x_min (0) must be below x_max (nan), both finite"},
      {[&] { return libvorn_graph_add_op(g.get(), 41, ids, 1, &s, nullptr, 0) - 1; }, 0, nullptr},
      {[&] { return libvorn_graph_mark_output(g.get(), 9, nullptr); }, -7,
       "libvorn_graph_mark_output: mark_output: tensor id 9 is out of range"},
      {[&] {
         const uint32_t bad[2] = {0, 5};
         return libvorn_graph_add_op(g.get(), 5, bad, 2, &s, nullptr, 0);
       },
       -1, "libvorn_graph_add_op: add_op: input tensor id 5 is out of range (have 2 tensors)"},
      {[&] {
         const libvorn_shape_t short_shape{{1, 64}, 2};  // S defaults to 8
         return libvorn_graph_add_input(g.get(), "y", &short_shape);
       },
       -1, "libvorn_graph_add_input: ANE: S must be > 0 and multiple of 16, got 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.status) << (c.message ? c.message : "success");
    if (c.message) {
      EXPECT_EQ(last_error(), c.message);
    }
  }
  EXPECT_EQ(libvorn_graph_compile(nullptr), nullptr);
  EXPECT_EQ(last_error(), "libvorn_graph_compile: null graph");
  // None of the refused calls added a tensor.
  EXPECT_EQ(g->tensors.size(), 2u);  // only the input and the RELU were added
}

TEST(GraphApi, PwlActivationWeightBytes) {
  GraphPtr g = new_graph();
  ASSERT_EQ(input(g.get(), 8, 16), 0);
  const float samples[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f};
  const libvorn_shape_t s = shape4(8, 16);
  // The PWL op returns id 1, the next tensor after the input.
  ASSERT_EQ(libvorn_graph_add_pwl_activation(g.get(), 0, &s, samples, 8, -4.0f, 4.0f), 1);
  const auto& node = g->node(0);
  EXPECT_EQ(node.op, LIBVORN_OP_PWL_ACTIVATION);
  EXPECT_EQ(node.inputs, (std::vector<uint32_t>{0}));
  // The weights are 10 fp32 values: x_min, x_max and the 8 samples, 4 * 10 = 40 bytes.
  ASSERT_EQ(node.weights.size(), 40u);
  float values[10];
  std::memcpy(values, node.weights.data(), 40);
  EXPECT_EQ(values[0], -4.0f);
  EXPECT_EQ(values[1], 4.0f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[2 + i], samples[i]);
  // An input id of -1 becomes 4294967295 as uint32 and is reported as out of range.
  EXPECT_EQ(libvorn_graph_add_pwl_activation(g.get(), -1, &s, samples, 8, 0, 1), -1);
  EXPECT_EQ(last_error(), "libvorn_graph_add_pwl_activation: add_op: input tensor id 4294967295 is out of range "
                          "(have 2 tensors)");
}

// The compile call's error says that compilation failed and why: the
// validation list or the lowering error.
TEST(GraphApi, CompileFailures) {
  GraphPtr g = new_graph();
  const int32_t x = input(g.get(), 512, 128);
  const std::vector<uint8_t> short_weights(1000);
  // A 512-to-256 matmul needs 512 * 256 * 2 = 262144 bytes of fp16 weights, but only 1000 are
  // given.
  const int32_t y = op(g.get(), LIBVORN_OP_MATMUL, {uint32_t(x)}, 256, 128, short_weights);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(y), nullptr), 0);
  LogCapture capture;
  EXPECT_EQ(libvorn_graph_compile(g.get()), nullptr);
  const std::string log = capture.finish();
  const std::string validation =
      "Graph validation failed:\n  node 0 (op 0): weight size mismatch: expected 262144 bytes (IC=512 \xC3\x97 "
      "OC=256 \xC3\x97 2), got 1000";
  EXPECT_EQ(last_error(), "libvorn_graph_compile: compilation failed: " + validation);
  // The same text is set as the last error and logged at ERROR level.
  EXPECT_TRUE(has_line(log, "[libvorn:ERROR] libvorn_graph_compile: compilation failed: " + validation)) << log;

  GraphPtr cast = new_graph();
  const int32_t in = input(cast.get(), 8, 16);
  ASSERT_EQ(libvorn_graph_mark_output(cast.get(), uint32_t(op(cast.get(), LIBVORN_OP_CAST, {uint32_t(in)}, 8, 16)),
                                      nullptr),
            0);
  EXPECT_EQ(libvorn_graph_compile(cast.get()), nullptr);
  EXPECT_EQ(last_error(), "libvorn_graph_compile: compilation failed: MilBackend::node_to_fragment: unsupported op 8");

  // No operands: accepted by the builder, refused by validation.
  GraphPtr none = new_graph();
  input(none.get(), 8, 16);
  const libvorn_shape_t s = shape4(8, 16);
  // A RELU with no operands still gets id 1 from the builder, and only validation refuses it.
  const int32_t lone = libvorn_graph_add_op(none.get(), LIBVORN_OP_RELU, nullptr, 0, &s, nullptr, 0);
  ASSERT_EQ(lone, 1);
  ASSERT_EQ(libvorn_graph_mark_output(none.get(), uint32_t(lone), nullptr), 0);
  EXPECT_EQ(libvorn_graph_compile(none.get()), nullptr);
  EXPECT_EQ(last_error(), "libvorn_graph_compile: compilation failed: Graph validation failed:\n"
                          "  node 0 (op 41): requires exactly one input, got 0");
}

// The graph has inputs x (8x16) and y (16x32) and outputs NEG(x) and y. Each output buffer has 64
// spare halves past its tensor, and every half is filled with 0x7E00, so any write by a refused
// call or past the end shows up. Sizes are in bytes, two per half.
class GraphExecuteArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = new_graph();
    const int32_t x = input(g_.get(), 8, 16, "x");
    const int32_t y = input(g_.get(), 16, 32, "y");
    const int32_t n = op(g_.get(), LIBVORN_OP_NEG, {uint32_t(x)}, 8, 16);
    ASSERT_EQ(libvorn_graph_mark_output(g_.get(), uint32_t(n), nullptr), 0);
    ASSERT_EQ(libvorn_graph_mark_output(g_.get(), uint32_t(y), nullptr), 0);
    compiled_ = compile(g_.get());
    ASSERT_TRUE(compiled_);
  }

  // Reads the member size arrays, so a test can change one size and call again.
  int32_t execute() {
    const void* in[2] = {x_.data(), y_.data()};
    void* out[2] = {out0_.data(), out1_.data()};
    return libvorn_graph_execute(compiled_.get(), in, in_sizes_, 2, out, out_sizes_, 2);
  }

  GraphPtr g_;
  CompiledPtr compiled_;
  std::vector<uint16_t> x_ = random_half(8 * 16, -1, 1, 1), y_ = random_half(16 * 32, -1, 1, 2);
  std::vector<uint16_t> out0_ = std::vector<uint16_t>(8 * 16 + 64, 0x7E00);
  std::vector<uint16_t> out1_ = std::vector<uint16_t>(16 * 32 + 64, 0x7E00);
  size_t in_sizes_[2] = {8 * 16 * 2, 16 * 32 * 2};
  size_t out_sizes_[2] = {8 * 16 * 2, 16 * 32 * 2};
};

TEST_F(GraphExecuteArguments, OutputQueries) {
  EXPECT_EQ(libvorn_compiled_graph_output_count(compiled_.get()), 2);
  libvorn_shape_t s{};
  // Output 1 is y, shaped [1, 16, 1, 32].
  EXPECT_EQ(libvorn_compiled_graph_output_shape(compiled_.get(), 1, &s), 0);
  EXPECT_EQ(s.ndim, 4);
  EXPECT_EQ(std::vector<int32_t>(s.dims, s.dims + 4), (std::vector<int32_t>{1, 16, 1, 32}));
  EXPECT_EQ(libvorn_compiled_graph_output_shape(compiled_.get(), 2, &s), -7);
  EXPECT_EQ(last_error(), "libvorn_compiled_graph_output_shape: output index 2 is out of range (graph has 2 outputs)");
  EXPECT_EQ(libvorn_compiled_graph_output_shape(compiled_.get(), 0, nullptr), -7);
  EXPECT_EQ(last_error(), "libvorn_compiled_graph_output_shape: null shape");
  EXPECT_EQ(libvorn_compiled_graph_output_shape(nullptr, 0, &s), -7);
  EXPECT_EQ(last_error(), "libvorn_compiled_graph_output_shape: null compiled graph");
  EXPECT_EQ(libvorn_compiled_graph_output_count(nullptr), -7);
  EXPECT_EQ(last_error(), "libvorn_compiled_graph_output_count: null compiled graph");
}

TEST_F(GraphExecuteArguments, RefusedBeforeAnythingIsCopied) {
  const void* in[2] = {x_.data(), y_.data()};
  void* out[2] = {out0_.data(), out1_.data()};
  EXPECT_EQ(libvorn_graph_execute(nullptr, in, in_sizes_, 2, out, out_sizes_, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: null compiled graph");
  // A null data array and a null size array give the same message.
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), nullptr, in_sizes_, 2, out, out_sizes_, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: null input arrays");
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), in, nullptr, 2, out, out_sizes_, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: null input arrays");
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), in, in_sizes_, 2, out, nullptr, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: null output arrays");

  // 1024 - 2 = 1022 is refused. After += 4 the size is 1026, which is refused too.
  in_sizes_[1] -= 2;
  EXPECT_EQ(execute(), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: input 1 has 1022 bytes, tensor 1 [1, 16, 1, 32] needs 1024");
  in_sizes_[1] += 4;
  EXPECT_EQ(execute(), -7);
  in_sizes_[1] -= 2;
  out_sizes_[0] += 128;  // a larger array is refused too: its length says another tensor was meant
  EXPECT_EQ(execute(), -7);
  // The message counts tensors across the graph: output 0 is tensor 2, the NEG result.
  EXPECT_EQ(last_error(), "libvorn_graph_execute: output 0 has 384 bytes, tensor 2 [1, 8, 1, 16] needs 256");
  out_sizes_[0] -= 128;
  void* null_out[2] = {nullptr, out1_.data()};
  // A null entry inside the output array is reported with its index.
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), in, in_sizes_, 2, null_out, out_sizes_, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: null output array 0");
  // Nothing was written by the refused calls.
  EXPECT_EQ(out0_, std::vector<uint16_t>(out0_.size(), 0x7E00));
  EXPECT_EQ(out1_, std::vector<uint16_t>(out1_.size(), 0x7E00));

  // y comes back unchanged, and the spare half after it keeps the fill. NEG flips the sign bit of
  // each fp16 value.
  ASSERT_EQ(execute(), 0) << last_error();
  EXPECT_EQ(std::vector<uint16_t>(out1_.begin(), out1_.begin() + 16 * 32), y_);
  EXPECT_EQ(out1_[16 * 32], 0x7E00);  // nothing past the tensor
  EXPECT_EQ(out0_[0], uint16_t(x_[0] ^ 0x8000));
}

// A wrong count is refused as a bad argument that names both counts (it was
// an execution failure carrying the runtime's last, unrelated text).
TEST_F(GraphExecuteArguments, WrongArrayCountsAreRefused) {
  const void* in[2] = {x_.data(), y_.data()};
  void* out[2] = {out0_.data(), out1_.data()};
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), in, in_sizes_, 1, out, out_sizes_, 2), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: 1 inputs given, the graph has 2");
  // The counts are checked before the null pointers, so an all-null call with count 0 reports the
  // count.
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), nullptr, nullptr, 0, nullptr, nullptr, 0), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: 0 inputs given, the graph has 2");
  EXPECT_EQ(libvorn_graph_execute(compiled_.get(), in, in_sizes_, 2, out, out_sizes_, 1), -7);
  EXPECT_EQ(last_error(), "libvorn_graph_execute: 1 outputs given, the graph has 2");
}

}  // namespace
}  // namespace vorn::graph_test
