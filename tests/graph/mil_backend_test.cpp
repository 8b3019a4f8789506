// The MIL backend: fused program text, parameter order, the chain's value
// names, weight-file payloads and the ops it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "graph/mil_backend.h"
#include "graph/partition.h"
#include "mil/fragments/fragments.h"
#include "mil/weight_file.h"

namespace libvorn::graph {
namespace {

namespace mil = vorn::mil;

// Builds the [1, C, 1, S] layout that the program text prints, for example "[1, 64, 1, 128]".
TensorShape shape(int c, int s) { return TensorShape{1, c, 1, s}; }

const std::string kHeader = mil::kProgramHeader;

// Returns the message of any std::exception the call throws, or "(no error)", so a call that does
// not throw fails the string comparison.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Skips the first kWeightHeaderBytes bytes so that only the data follows; the file must be at
// least that long.
std::vector<uint8_t> payload(const mil::WeightFile& file) {
  return std::vector<uint8_t>(file.bytes.begin() + mil::kWeightHeaderBytes, file.bytes.end());
}

// Parameters appear in the order they are given, the fragment's result t2 is returned, and with no
// weight-bearing fragment both weight_file and weight_files are empty.
TEST(BuildFused, OneAddNode) {
  const auto fragment = mil::add_fragment(64, 128, "t0", "t1", "t2");
  const auto program = build_fused({{"t0", shape(64, 128)}, {"t1", shape(64, 128)}}, {fragment});
  EXPECT_EQ(program.text, kHeader +
                              "    func main<ios18>(tensor<fp16, [1, 64, 1, 128]> t0, tensor<fp16, [1, 64, 1, 128]> t1) {\n"
                              "        tensor<fp16, [1, 64, 1, 128]> t2 = add(x=t0, y=t1)[name=string(\"t2_add\")];\n"
                              "    } -> (t2);\n"
                              "}\n");
  EXPECT_EQ(program.weight_file, "");
  EXPECT_TRUE(program.weight_files.empty());
  EXPECT_EQ(program.output_shape, (std::array<int32_t, 4>{1, 64, 1, 128}));
}

// Names are compared as bytes, so "t10" comes before "t9" because '1' < '9';
// in_parameter_order({9, 10}) therefore gives {10, 9}.
TEST(BuildFused, ParametersSortedByNameBytes) {
  const auto fragment = mil::subtract_fragment(16, 32, "t9", "t10", "t11");
  // The inputs in a group's parameter order, as the partition gives it.
  const std::map<uint32_t, TensorShape> shapes = {{9, shape(16, 32)}, {10, shape(32, 16)}};
  std::vector<FusedInput> inputs;
  for (uint32_t id : in_parameter_order({9, 10})) inputs.push_back({value_name(id), shapes.at(id)});
  const auto program = build_fused(inputs, {fragment});
  EXPECT_NE(program.text.find("    func main<ios18>(tensor<fp16, [1, 32, 1, 16]> t10, tensor<fp16, [1, 16, 1, 32]> t9) {\n"),
            std::string::npos)
      << program.text;
  EXPECT_EQ(program.input_shape, (std::array<int32_t, 4>{1, 32, 1, 16}));  // the first after sorting
}

// a and d both use w0.bin, but it is listed once, at its first use; weight_file is the first
// entry.
TEST(BuildFused, WeightFilesListedOnceInFragmentOrder) {
  const auto a = mil::rmsnorm_fragment(16, 32, "t0", "t1", "w0.bin");
  const auto b = mil::relu_fragment(16, 32, "t1", "t2");
  const auto c = mil::conv_fragment(16, 48, 32, "t2", "t3", "w2.bin");
  const auto d = mil::rmsnorm_fragment(48, 32, "t3", "t4", "w0.bin");
  const auto program = build_fused({{"t0", shape(16, 32)}}, {a, b, c, d});
  EXPECT_EQ(program.weight_files, (std::vector<std::string>{"w0.bin", "w2.bin"}));
  EXPECT_EQ(program.weight_file, "w0.bin");
  // The fragment texts are joined as they are, and the function returns the output of the last
  // fragment, t4.
  EXPECT_EQ(program.text, kHeader + "    func main<ios18>(tensor<fp16, [1, 16, 1, 32]> t0) {\n" + a.text + b.text +
                              c.text + d.text + "    } -> (t4);\n}\n");
}

TEST(BuildFused, EmptyListsRefused) {
  // The inputs are checked first, so when both lists are empty the message names the inputs.
  EXPECT_EQ(error_of([] { build_fused({}, {}); }), "build_fused: inputs must not be empty");
  EXPECT_EQ(error_of([] { build_fused({{"t0", shape(16, 16)}}, {}); }), "build_fused: fragments must not be empty");
  EXPECT_THROW(build_fused({}, {}), std::invalid_argument);
}

// x -> MATMUL -> GELU -> MATMUL in one group: each fragment reads the value
// the previous one wrote.
TEST(MilBackend, ChainFeedsEachFragmentThePreviousResult) {
  AneGraph g;
  // Value ids count from the input: x is 0 and node k's result is k + 1. Weight sizes are given in
  // bytes, two per 16-bit element.
  g.add_input("x", shape(32, 16));
  const std::vector<uint16_t> w1(32 * 64, 0x3C00), w2(64 * 16, 0x3C00);
  g.add_op(0, {0}, shape(64, 16), w1.data(), w1.size() * 2);
  g.add_op(3, {1}, shape(64, 16), nullptr, 0);
  g.add_op(0, {2}, shape(16, 16), w2.data(), w2.size() * 2);
  g.mark_output(3, "");
  // Nodes 0 to 2, the two {0} lists for x, and value 3 as the output.
  const auto lowered = MilBackend::lower_group(g, {{0, 1, 2}, {0}, {0}, 3});
  // Value k is named t<k> and node k's weights w<k>.bin. Each MATMUL becomes a conv_fragment(in
  // channels, out channels, S).
  const std::string expected = kHeader + "    func main<ios18>(tensor<fp16, [1, 32, 1, 16]> t0) {\n" +
                               mil::conv_fragment(32, 64, 16, "t0", "t1", "w0.bin").text +
                               mil::gelu_fragment(64, 16, "t1", "t2").text +
                               mil::conv_fragment(64, 16, 16, "t2", "t3", "w2.bin").text + "    } -> (t3);\n}\n";
  EXPECT_EQ(lowered.program.text, expected);
  // GELU carries no weights, so only the two MATMUL files come back.
  ASSERT_EQ(lowered.weights.size(), 2u);
  EXPECT_EQ(lowered.weights[0].name, "w0.bin");
  EXPECT_EQ(lowered.weights[1].name, "w2.bin");
}

TEST(MilBackend, MatmulWeightsTransposed) {
  AneGraph g;
  g.add_input("x", shape(2, 16));
  const uint16_t a = 0x3C00, b = 0x4000, c = 0x4200, d = 0x4400, e = 0x4500, f = 0x4600;
  // The weights arrive as IC rows of OC values and must be stored as OC rows of IC, so [a b c; d e
  // f] is written as a d b e c f.
  const std::vector<uint16_t> rows{a, b, c, d, e, f};  // [a b c; d e f], IC = 2, OC = 3
  g.add_op(0, {0}, shape(3, 16), rows.data(), 12);
  const auto files = MilBackend::node_weight_files(g, g.node(0));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "w0.bin");
  std::vector<uint16_t> got(6);
  ASSERT_EQ(payload(files[0]).size(), 12u);
  std::memcpy(got.data(), payload(files[0]).data(), 12);
  EXPECT_EQ(got, (std::vector<uint16_t>{a, d, b, e, c, f}));
}

// The three earlier ops make the layer norm node 3, and its name follows from that.
TEST(MilBackend, LayerNormGammaAndBetaFiles) {
  AneGraph g;
  g.add_input("x", shape(4, 16));
  // Each op reads the previous result, so node k reads value k.
  for (int k = 0; k < 3; ++k) g.add_op(41, {uint32_t(k)}, shape(4, 16), nullptr, 0);
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
  g.add_op(11, {3}, shape(4, 16), bytes.data(), bytes.size());  // node 3
  g.mark_output(4, "");
  const auto files = MilBackend::node_weight_files(g, g.node(3));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "w3.bin");
  EXPECT_EQ(files[1].name, "w3b.bin");
  // The first half of the 16 bytes goes to w3.bin and the second half to w3b.bin.
  EXPECT_EQ(payload(files[0]), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ(payload(files[1]), std::vector<uint8_t>(bytes.begin() + 8, bytes.end()));
  const auto lowered = MilBackend::lower_group(g, {{3}, {3}, {3}, 4});
  // The program's list names only w3.bin, while lowered.weights carries both payloads.
  EXPECT_EQ(lowered.program.weight_files, (std::vector<std::string>{"w3.bin"}));
  EXPECT_EQ(lowered.weights.size(), 2u);
}

// The first two values are the input range, -2 to 2. The rest are four samples at evenly spaced
// points -2, -2/3, 2/3 and 2. The first segment has slope (0.25 - 0) / (4/3) = 0.1875 and
// intercept 0 + 0.1875 * 2 = 0.375. The last segment has slope 3 / (4/3) = 2.25 and intercept 1 -
// 2.25 * 2/3 = -0.5.
TEST(MilBackend, PwlSamplesFromTheThirdValue) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  const std::vector<float> values{-2.0f, 2.0f, 0.0f, 0.25f, 1.0f, 4.0f};
  g.add_op(48, {0}, shape(8, 16), values.data(), values.size() * 4);
  const auto fragment = MilBackend::node_to_fragment(g, g.node(0), "t0", "t1");
  // Samples 0, 0.25, 1, 4 at -2, -2/3, 2/3, 2: three segments, chosen from the top down.
  EXPECT_EQ(fragment.text,
            "        fp16 t1_a2 = const()[name=string(\"t1_a2\"), val=fp16(2.25)];\n"
            "        fp16 t1_b2 = const()[name=string(\"t1_b2\"), val=fp16(-0.5)];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_t2 = mul(x=t0, y=t1_a2)[name=string(\"t1_t2\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_cr2 = add(x=t1_t2, y=t1_b2)[name=string(\"t1_cr2\")];\n"
            "        fp16 t1_a1 = const()[name=string(\"t1_a1\"), val=fp16(0.5625)];\n"
            "        fp16 t1_b1 = const()[name=string(\"t1_b1\"), val=fp16(0.625)];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_t1 = mul(x=t0, y=t1_a1)[name=string(\"t1_t1\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_y1 = add(x=t1_t1, y=t1_b1)[name=string(\"t1_y1\")];\n"
            "        fp16 t1_th1 = const()[name=string(\"t1_th1\"), val=fp16(0.666667)];\n"
            "        tensor<bool, [1, 8, 1, 16]> t1_mk1 = less(x=t0, y=t1_th1)[name=string(\"t1_mk1\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_cr1 = select(cond=t1_mk1, a=t1_y1, b=t1_cr2)[name=string(\"t1_cr1\")];\n"
            "        fp16 t1_a0 = const()[name=string(\"t1_a0\"), val=fp16(0.1875)];\n"
            "        fp16 t1_b0 = const()[name=string(\"t1_b0\"), val=fp16(0.375)];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_t0 = mul(x=t0, y=t1_a0)[name=string(\"t1_t0\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_y0 = add(x=t1_t0, y=t1_b0)[name=string(\"t1_y0\")];\n"
            "        fp16 t1_th0 = const()[name=string(\"t1_th0\"), val=fp16(-0.666667)];\n"
            "        tensor<bool, [1, 8, 1, 16]> t1_mk0 = less(x=t0, y=t1_th0)[name=string(\"t1_mk0\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1_cr0 = select(cond=t1_mk0, a=t1_y0, b=t1_cr1)[name=string(\"t1_cr0\")];\n"
            "        tensor<fp16, [1, 8, 1, 16]> t1 = identity(x=t1_cr0)[name=string(\"t1_pwl\")];\n");
  const auto files = MilBackend::node_weight_files(g, g.node(0));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "w0.bin");
  // The raw six floats, range included, are stored as 24 bytes.
  EXPECT_EQ(payload(files[0]).size(), 24u);
}

TEST(MilBackend, PixelShuffleFactorFromTheWeights) {
  AneGraph g;
  g.add_input("x", shape(64, 16));
  const int32_t factor = 4;
  // The factor comes in as a 4-byte int32 weight. Channels go from 64 to 64 / 4 = 16 and S from 16
  // to 16 * 4 = 64.
  g.add_op(47, {0}, shape(16, 64), &factor, 4);
  // [1, 64, 1, 16] -> [1, 16, 4, 16] -> [1, 16, 16, 4] -> [1, 16, 1, 64]
  EXPECT_EQ(MilBackend::node_to_fragment(g, g.node(0), "t0", "t1").text,
            "        tensor<int32, [4]> t1_sh1 = const()[name=string(\"t1_sh1\"), val=tensor<int32, [4]>([1,16,4,16])];\n"
            "        tensor<fp16, [1, 16, 4, 16]> t1_r1 = reshape(shape=t1_sh1, x=t0)[name=string(\"t1_r1\")];\n"
            "        tensor<int32, [4]> t1_pm = const()[name=string(\"t1_pm\"), val=tensor<int32, [4]>([0,1,3,2])];\n"
            "        tensor<fp16, [1, 16, 16, 4]> t1_tr = transpose(perm=t1_pm, x=t1_r1)[name=string(\"t1_tr\")];\n"
            "        tensor<int32, [4]> t1_sh2 = const()[name=string(\"t1_sh2\"), val=tensor<int32, [4]>([1,16,1,64])];\n"
            "        tensor<fp16, [1, 16, 1, 64]> t1 = reshape(shape=t1_sh2, x=t1_tr)[name=string(\"t1_ps\")];\n");
}

TEST(MilBackend, OpsWithoutGenerator) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  // Every node reads x, so each op is lowered on its own.
  for (int32_t op : {8, 1, 49, -3}) g.add_op(op, {0}, shape(8, 16), nullptr, 0);
  EXPECT_EQ(error_of([&] { MilBackend::node_to_fragment(g, g.node(0), "t0", "t1"); }),
            "MilBackend::node_to_fragment: unsupported op 8");
  EXPECT_EQ(error_of([&] { MilBackend::node_to_fragment(g, g.node(1), "t0", "t2"); }),
            "MilBackend::node_to_fragment: unsupported op 1");
  EXPECT_EQ(error_of([&] { MilBackend::node_to_fragment(g, g.node(2), "t0", "t3"); }),
            "MilBackend::node_to_fragment: unsupported op 49");
  // For the negative op only the exception type is checked.
  EXPECT_THROW(MilBackend::node_to_fragment(g, g.node(3), "t0", "t4"), std::runtime_error);
  // lower_group passes on the first node's error word for word.
  EXPECT_EQ(error_of([&] { MilBackend::lower_group(g, {{0}, {0}, {0}, 1}); }),
            "MilBackend::node_to_fragment: unsupported op 8");
}

// A generator's shape check reaches the caller unchanged.
TEST(MilBackend, GeneratorErrorsPassThrough) {
  AneGraph g;
  g.add_input("x", shape(8, 64));
  g.add_op(7, {0}, shape(64, 16), nullptr, 0);  // the transpose of [1, 8, 1, 64] has S = 8
  // The generator's message reaches the caller without the MilBackend prefix.
  EXPECT_EQ(error_of([&] { MilBackend::node_to_fragment(g, g.node(0), "t0", "t1"); }),
            "ANE: S must be > 0 and multiple of 16, got 8");
}

}  // namespace
}  // namespace libvorn::graph
