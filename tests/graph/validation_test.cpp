// Graph validation: every message, in its order, for graphs built on
// AneGraph (and, for structural faults a builder cannot make, edited after).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "graph/graph_model.h"

namespace libvorn::graph {
namespace {

// A [1, c, 1, s] tensor shape, the only layout these cases use.
TensorShape shape(int c, int s) { return TensorShape{1, c, 1, s}; }

// Copies the values' bytes in host order. The memcpy is skipped for an empty vector, because
// data() may be null there and memcpy with a null pointer is undefined even at length zero.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A graph of one input x = t0 ([1, c, 1, s]) and one node whose output is marked.
struct OneNode {
  int32_t op;
  // The ids in operands count from 0 over these inputs in order. For example, {x64, shape(64,
  // 256)} with operands {0, 1} feeds both inputs to the node.
  std::vector<TensorShape> inputs;  // extra graph inputs after x come first: t1, t2 ...
  std::vector<uint32_t> operands;
  TensorShape out;
  // Empty means no weights: one_node_graph passes nullptr and 0 to add_op.
  std::vector<uint8_t> weights;
};

// The builder calls do not validate. A case can hold any op code, operand list or weight size, and
// every fault shows up only in validate().
AneGraph one_node_graph(const OneNode& n) {
  AneGraph g;
  for (size_t i = 0; i < n.inputs.size(); ++i) g.add_input("in" + std::to_string(i), n.inputs[i]);
  // The node's output tensor is created after all the inputs, so its id equals the number of
  // inputs.
  const uint32_t out = g.add_op(n.op, n.operands, n.out, n.weights.empty() ? nullptr : n.weights.data(),
                                n.weights.size());
  g.mark_output(out, "");
  return g;
}

struct Case {
  const char* name;
  OneNode node;
  // The full list, in the order validate returns it. An empty list means the graph is valid.
  std::vector<std::string> expected;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class OperationRules : public ::testing::TestWithParam<Case> {};

TEST_P(OperationRules, ReportsExactlyTheseFailures) {
  // Comparing whole vectors checks the order and the count of messages as well as their text.
  EXPECT_EQ(one_node_graph(GetParam().node).validate(), GetParam().expected);
}

// 64 channels and seq 128, which gives 8192 elements and 16384 fp16 bytes.
const TensorShape x64 = shape(64, 128);

// Reinterprets a float's bits as an int32, so float bounds and samples can sit in the int32 vector
// that bytes_of turns into weight bytes.
int32_t f32(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// Validation reads only the size of most weights, so their content does not matter.
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// Four bytes holding one int32, the upscale factor the pixel_shuffle cases need.
std::vector<uint8_t> factor(int32_t f) { return bytes_of(std::vector<int32_t>{f}); }
// x_min -1, x_max 1, then samples of 0.5 (or other bounds).
std::vector<uint8_t> pwl(size_t floats, float x_min = -1.0f, float x_max = 1.0f) {
  // Every slot starts as a 0.5 sample and the first two become the bounds. For example, pwl(4) is
  // 16 bytes holding -1, 1, 0.5, 0.5: two samples. pwl(3) holds one sample, as PwlOneSample
  // expects.
  std::vector<int32_t> values(floats, f32(0.5f));
  values[0] = f32(x_min);
  if (floats > 1) values[1] = f32(x_max);
  return bytes_of(values);
}

// The expected sizes follow from the shapes. Matmul weights are 512 × 256 × 2 = 262144 bytes.
// Layernorm takes 2 × 64 × 2 = 256 and rmsnorm 64 × 2 = 128. The scatter mask takes 64 × 128 × 2 =
// 16384, while the gather mask follows the [1, 32, 1, 128] output, 8192. Pixel shuffle with factor
// 4 maps [1, 64, 1, 128] to [1, 16, 1, 512]. Some rules stop at their first fault:
// MatmulTwoInputsStops reports one message although its 3 weight bytes are also wrong. Others
// gather several, as ConcatAllThree shows.
const Case kCases[] = {
    {"MatmulOk", {0, {shape(512, 128)}, {0}, shape(256, 128), zeros(262144)}, {}},
    {"MatmulWeightSize",
     {0, {shape(512, 128)}, {0}, shape(256, 128), zeros(1000)},
     {"node 0 (op 0): weight size mismatch: expected 262144 bytes (IC=512 \xC3\x97 OC=256 \xC3\x97 2), got 1000"}},
    {"MatmulTwoInputsStops",
     {0, {x64}, {0, 0}, x64, zeros(3)},
     {"node 0 (op 0): matmul requires exactly one input, got 2"}},
    {"MatmulOutputSeq",
     {0, {shape(16, 128)}, {0}, shape(16, 64), zeros(512)},
     {"node 0 (op 0): matmul output seq must match input seq: expected 128, got 64"}},
    {"Conv2dRefused", {1, {x64}, {0}, x64, {}}, {"node 0 (op 1): CONV2D is not supported in the graph API"}},
    {"LayerNormWeights",
     {2, {x64}, {0}, x64, zeros(100)},
     {"node 0 (op 2): weight size mismatch: expected 256 bytes (2 \xC3\x97 C \xC3\x97 2 for gamma+beta, C=64), got 100"}},
    {"LayernormNoInput", {11, {x64}, {}, x64, {}}, {"node 0 (op 11): layernorm requires exactly one input, got 0"}},
    {"LayernormOutputShape",
     {11, {x64}, {0}, shape(64, 256), zeros(256)},
     {"node 0 (op 11): layernorm output shape must equal input shape [1,64,1,128], got [1,64,1,256]"}},
    {"RmsnormScale",
     {10, {x64}, {0}, x64, zeros(2)},
     {"node 0 (op 10): scale size mismatch: expected 128 bytes (C=64 \xC3\x97 2), got 2"}},
    {"RmsnormInputs", {10, {x64}, {0, 0}, x64, {}}, {"node 0 (op 10): rmsnorm requires exactly one input, got 2"}},
    {"RmsnormOutputShape",
     {10, {x64}, {0}, shape(32, 128), zeros(64)},
     {"node 0 (op 10): rmsnorm output shape must equal input shape [1,64,1,128], got [1,32,1,128]"}},
    {"AddWeightsAndOneInput",
     {5, {x64}, {0}, x64, zeros(8)},
     {"node 0 (op 5): op is weight-free but 8 weight bytes were provided",
      "node 0 (op 5): requires exactly two inputs, got 1"}},
    {"ModThreeInputs", {23, {x64}, {0, 0, 0}, x64, {}}, {"node 0 (op 23): requires exactly two inputs, got 3"}},
    {"AddShapesDiffer",
     {5, {x64, shape(64, 256)}, {0, 1}, x64, {}},
     {"node 0 (op 5): input 0 shape [1,64,1,128] != input 1 shape [1,64,1,256] (ANE constraint #18)"}},
    {"LogicalAndShapesDifferIsFine", {14, {x64, shape(64, 256)}, {0, 1}, x64, {}}, {}},
    {"ReduceProdShape",
     {17, {x64}, {0}, shape(2, 128), zeros(2)},
     {"node 0 (op 17): op is weight-free but 2 weight bytes were provided",
      "node 0 (op 17): reduce_prod output shape must be [1,1,1,S] with S matching input"}},
    {"ReduceProdInputs", {17, {x64}, {}, shape(1, 128), {}}, {"node 0 (op 17): reduce_prod requires exactly one input, got 0"}},
    {"ScatterInputs",
     {18, {x64}, {0}, x64, zeros(2)},
     {"node 0 (op 18): scatter-like op requires exactly two inputs (base, updates), got 1"}},
    {"ScatterNoMask",
     {20, {x64, x64}, {0, 1}, shape(32, 128), {}},
     {"node 0 (op 20): scatter-like op requires static mask weights [1,C,1,S]"}},
    {"ScatterShapesAndMask",
     {21, {x64, shape(32, 128)}, {0, 1}, x64, zeros(6)},
     {"node 0 (op 21): scatter-like op requires input/output shapes to match exactly",
      "node 0 (op 21): scatter-like mask size mismatch: expected 16384 bytes ([1,C,1,S] fp16), got 6"}},
    {"GatherDynamic",
     {19, {x64, shape(32, 128)}, {0, 1}, x64, zeros(4)},
     {"node 0 (op 19): gather(dynamic) is weight-free; provide mask as second input",
      "node 0 (op 19): gather(dynamic) requires x/mask/output shapes to match exactly"}},
    {"GatherStaticNoMask", {19, {x64}, {0}, shape(32, 128), {}}, {"node 0 (op 19): gather(static) requires mask weights [1,C,1,S]"}},
    {"GatherStatic",
     {19, {x64}, {0}, shape(32, 128), zeros(4)},
     {"node 0 (op 19): gather(static) requires input/output shapes to match exactly",
      "node 0 (op 19): gather(static) mask size mismatch: expected 8192 bytes ([1,C,1,S] fp16), got 4"}},
    {"GatherThreeInputs",
     {19, {x64}, {0, 0, 0}, x64, {}},
     {"node 0 (op 19): gather supports exactly one input (static mask) or two inputs (dynamic mask), got 3"}},
    {"ReshapeCounts",
     {29, {x64}, {0}, shape(64, 64), zeros(1)},
     {"node 0 (op 29): op is weight-free but 1 weight bytes were provided",
      "node 0 (op 29): reshape requires equal input/output element counts: input numel=8192, output numel=4096"}},
    {"ReshapeInputs", {29, {x64}, {0, 0}, x64, {}}, {"node 0 (op 29): reshape requires exactly one input, got 2"}},
    {"ConcatInputs", {30, {x64}, {0}, x64, {}}, {"node 0 (op 30): concat requires exactly two inputs, got 1"}},
    {"ConcatAllThree",
     {30, {x64, shape(32, 256)}, {0, 1}, shape(64, 64), {}},
     {"node 0 (op 30): concat requires matching input seq dimensions, got 128 and 256",
      "node 0 (op 30): concat output seq must match inputs: expected 128, got 64",
      "node 0 (op 30): concat output channels must equal input0+input1: expected 96, got 64"}},
    {"SliceLarger",
     {31, {x64}, {0}, shape(128, 128), {}},
     {"node 0 (op 31): slice_by_index output dims must be <= input dims: input [1,64,1,128], output [1,128,1,128]"}},
    {"SliceInputs", {31, {x64}, {}, x64, {}}, {"node 0 (op 31): slice_by_index requires exactly one input, got 0"}},
    {"ReduceOutput",
     {32, {x64}, {0}, shape(2, 64), {}},
     {"node 0 (op 32): reduce output channels must be 1, got 2",
      "node 0 (op 32): reduce output seq must match input seq: expected 128, got 64"}},
    {"ReduceInputs", {34, {x64}, {0, 0}, shape(1, 128), {}}, {"node 0 (op 34): reduce op requires exactly one input, got 2"}},
    {"SelectInputs",
     {40, {x64}, {0, 0}, x64, zeros(2)},
     {"node 0 (op 40): select is weight-free but 2 weight bytes were provided",
      "node 0 (op 40): select requires exactly 3 inputs (condition, x, y), got 2"}},
    {"SelectShapes",
     {40, {x64, shape(32, 128), x64}, {0, 1, 2}, shape(64, 64), {}},
     {"node 0 (op 40): select: condition and x shapes must match", "node 0 (op 40): select: x and y shapes must match",
      "node 0 (op 40): select: output shape must match input shapes"}},
    {"PixelShuffleInputs", {47, {x64}, {}, x64, factor(2)}, {"node 0 (op 47): pixel_shuffle requires exactly one input, got 0"}},
    {"PixelShuffleBytes",
     {47, {x64}, {0}, x64, zeros(8)},
     {"node 0 (op 47): pixel_shuffle requires 4 weight bytes (int32 upscale_factor), got 8"}},
    {"PixelShuffleNegativeFactor",
     {47, {x64}, {0}, x64, factor(-2)},
     {"node 0 (op 47): pixel_shuffle upscale_factor must be > 0, got -2"}},
    {"PixelShuffleZeroFactor",
     {47, {x64}, {0}, x64, factor(0)},
     {"node 0 (op 47): pixel_shuffle upscale_factor must be > 0, got 0",
      "node 0 (op 47): pixel_shuffle input channels (64) must be divisible by upscale_factor (0)"}},
    {"PixelShuffleIndivisible",
     {47, {x64}, {0}, x64, factor(3)},
     {"node 0 (op 47): pixel_shuffle input channels (64) must be divisible by upscale_factor (3)"}},
    {"PixelShuffleOk", {47, {x64}, {0}, shape(16, 512), factor(4)}, {}},
    {"PixelShuffleOutputShape",
     {47, {x64}, {0}, x64, factor(4)},
     {"node 0 (op 47): pixel_shuffle output shape must be [1,16,1,512], got [1,64,1,128]"}},
    {"PwlTooFewFloats",
     {48, {x64}, {0}, x64, zeros(10)},
     {"node 0 (op 48): pwl_activation weights must be at least 3 float32 values (x_min, x_max, sample[0]), got 10 bytes"}},
    {"PwlOneSample",
     {48, {x64}, {0}, x64, pwl(3)},
     {"node 0 (op 48): pwl_activation needs at least 2 samples (n_floats >= 4), got 3"}},
    {"PwlReversedBounds",
     {48, {x64}, {0}, x64, pwl(4, 1.0f, -1.0f)},
     {"node 0 (op 48): pwl_activation x_min (1) must be below x_max (-1), both finite"}},
    {"PwlEqualBounds",
     {48, {x64}, {0}, x64, pwl(4, 2.0f, 2.0f)},
     {"node 0 (op 48): pwl_activation x_min (2) must be below x_max (2), both finite"}},
    {"PwlNanBound",
     {48, {x64}, {0}, x64, pwl(4, std::nanf(""), 1.0f)},
     {"node 0 (op 48): pwl_activation x_min (nan) must be below x_max (1), both finite"}},
    {"PwlInfiniteBound",
     {48, {x64}, {0}, x64, pwl(4, -1.0f, INFINITY)},
     {"node 0 (op 48): pwl_activation x_min (-1) must be below x_max (inf), both finite"}},
    {"PwlInputs", {48, {x64}, {0, 0}, x64, pwl(4)}, {"node 0 (op 48): pwl_activation requires exactly one input, got 2"}},
    {"PwlOutputShape",
     {48, {x64}, {0}, shape(64, 256), pwl(4)},
     {"node 0 (op 48): pwl_activation output shape must equal input shape [1,64,1,128], got [1,64,1,256]"}},
    {"UnaryWeightsAndInputs",
     {3, {x64}, {0, 0}, x64, zeros(4)},
     {"node 0 (op 3): op is weight-free but 4 weight bytes were provided",
      "node 0 (op 3): requires exactly one input, got 2"}},
    {"TransposeOk", {7, {shape(32, 64)}, {0}, shape(64, 32), {}}, {}},
    {"TransposeOutputShape",
     {7, {shape(32, 64)}, {0}, shape(32, 64), {}},
     {"node 0 (op 7): transpose output shape must be [1,64,1,32], got [1,32,1,64]"}},
    {"CastPassesValidation", {8, {x64}, {0}, x64, {}}, {}},
    {"UnknownOp49", {49, {x64}, {0}, x64, {}}, {"node 0 (op 49): unknown op code 49"}},
    {"UnknownNegativeOp", {-1, {x64}, {0}, x64, {}}, {"node 0 (op -1): unknown op code -1"}},
};

// The name generator gives each instance its case name. gtest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Validation, OperationRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the graph lacks inputs or outputs, validate returns only those presence messages and looks
// at no node.
TEST(Validation, PresenceShortCut) {
  AneGraph g;
  EXPECT_EQ(g.validate(), (std::vector<std::string>{"graph has no inputs", "graph has no outputs"}));
  g.add_op(99, {}, shape(8, 16), nullptr, 0);  // invalid, yet not looked at
  EXPECT_EQ(g.validate(), (std::vector<std::string>{"graph has no inputs", "graph has no outputs"}));
  g.add_input("x", shape(8, 16));
  EXPECT_EQ(g.validate(), (std::vector<std::string>{"graph has no outputs"}));
  // Ids follow creation order, so the op's result is t0 and x is t1; marking 1 marks the input.
  // With both present, the node is checked, and its unknown op code is the only message: its empty
  // input list draws none.
  g.mark_output(1, "");
  EXPECT_EQ(g.validate(), (std::vector<std::string>{"node 0 (op 99): unknown op code 99"}));
}

// Faults a builder never makes, written into the lists directly.
TEST(Validation, StructuralFaults) {
  // The builder calls make a valid two-node chain. The direct edits after them plant one fault of
  // each kind.
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_op(41, {0}, shape(8, 16), nullptr, 0);  // node 0 -> t1
  g.add_op(42, {1}, shape(8, 16), nullptr, 0);  // node 1 -> t2
  g.mark_output(2, "y");
  // A seq of 8 is not a multiple of 16, which gives the tensor 0 message.
  g.tensors[0].shape.s = 8;
  g.nodes[0].inputs = {2};  // node 0 now reads node 1's result: a cycle
  // Id 7 lies past every tensor. It is reported only as out of range and not again in the
  // reachability messages.
  g.outputs.push_back(7);
  // An appended tensor 3 that no node writes and no input leads to. Marking it as an output gives
  // both of the "orphan" messages.
  g.tensors.push_back({3, "orphan", shape(8, 16), 5});
  g.outputs.push_back(3);
  // The order here is tensor checks, node input checks, output range and reachability, the cycle,
  // then reachability of outputs from the inputs. Output 2 counts as unreachable because node 0 no
  // longer reads x.
  EXPECT_EQ(g.validate(), (std::vector<std::string>{
                              "tensor 0 (\"x\"): ANE: S must be > 0 and multiple of 16, got 8",
                              "node 0 (op 41): input tensor 2 is not produced by any prior node and is not a graph input",
                              "graph output tensor id 7 is out of range",
                              "graph output tensor 3 is not reachable from any node or graph input",
                              "graph contains a cycle: topological sort processed 0 of 2 nodes",
                              "graph output tensor 2 (\"y\") is not reachable from any graph input",
                              "graph output tensor 3 (\"orphan\") is not reachable from any graph input",
                          }));
}

// Node 1 names t1 twice, and validate must still report nothing: a repeated operand is not a
// cycle.
TEST(Validation, NodeReadingOneProducerTwiceIsNoCycle) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_op(41, {0}, shape(8, 16), nullptr, 0);
  g.add_op(6, {1, 1}, shape(8, 16), nullptr, 0);
  g.mark_output(2, "");
  EXPECT_TRUE(g.validate().empty());
}

}  // namespace
}  // namespace libvorn::graph
