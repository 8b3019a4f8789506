// The graph builder: dense ids, weight file names, refusals that change
// nothing, and output marking.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "graph/graph_model.h"

namespace libvorn::graph {
namespace {

// Builds a four-dimension shape with batch 1, c channels, height 1 and s positions. Batch must be
// 1, as the refusal test shows.
TensorShape shape(int c, int s) { return TensorShape{1, c, 1, s}; }

// Turns a thrown std::exception into its what() text, so each error can be compared as a string.
// It returns "(no error)" when nothing is thrown.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Tensor ids and node ids count from 0 independently. The input takes tensor 0, so node k's output
// is tensor k+1, named "t" plus that id.
TEST(GraphModel, IdsAreDenseAndNodeOutputsNamedAfterThem) {
  AneGraph g;
  EXPECT_EQ(g.add_input("x", shape(8, 16)), 0u);
  EXPECT_EQ(g.add_op(41, {0}, shape(8, 16), nullptr, 0), 1u);
  EXPECT_EQ(g.add_op(42, {1}, shape(8, 16), nullptr, 0), 2u);
  const uint16_t scale[8] = {};
  // The weights are 8 halves, 16 bytes, kept as bytes. The weight file name follows the node id:
  // node 2 gets w2.bin.
  EXPECT_EQ(g.add_op(10, {2}, shape(8, 16), scale, sizeof scale), 3u);
  EXPECT_EQ(g.node(0).output, 1u);
  EXPECT_EQ(g.tensor(1).name, "t1");
  EXPECT_EQ(g.tensor(1).producer, 0);
  EXPECT_EQ(g.tensor(0).producer, -1);
  EXPECT_EQ(g.node(0).weight_file, "");
  EXPECT_EQ(g.node(2).weight_file, "w2.bin");
  EXPECT_EQ(g.node(2).weights.size(), 16u);
  // A null pointer with a byte count is no weights at all.
  EXPECT_EQ(g.add_op(0, {3}, shape(8, 16), nullptr, 128), 4u);
  EXPECT_TRUE(g.node(3).weights.empty());
  EXPECT_EQ(g.node(3).weight_file, "");
  // 5 tensor ids, for one input and four node outputs, and 4 node ids have been used.
  EXPECT_EQ(g.next_tensor_id, 5u);
  EXPECT_EQ(g.next_node_id, 4u);
}

TEST(GraphModel, RefusalsLeaveTheGraphUnchanged) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  EXPECT_EQ(error_of([&] { g.add_op(41, {1}, shape(8, 16), nullptr, 0); }),
            "add_op: input tensor id 1 is out of range (have 1 tensors)");
  EXPECT_EQ(error_of([&] { g.add_op(41, {0, 4294967295u}, shape(8, 16), nullptr, 0); }),
            "add_op: input tensor id 4294967295 is out of range (have 1 tensors)");
  // S = 24 is refused because it is not a multiple of 16.
  EXPECT_EQ(error_of([&] { g.add_op(41, {0}, shape(8, 24), nullptr, 0); }),
            "ANE: S must be > 0 and multiple of 16, got 24");
  EXPECT_EQ(error_of([&] { g.add_input("y", TensorShape{2, 8, 1, 16}); }), "ANE: batch must be 1, got 2");
  EXPECT_EQ(error_of([&] { g.mark_output(1, "y"); }), "mark_output: tensor id 1 is out of range");
  // After five refusals the tensor, node, input and output lists all hold what they held before.
  EXPECT_EQ(g.tensors.size(), 1u);
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_EQ(g.inputs.size(), 1u);
  EXPECT_TRUE(g.outputs.empty());
  // This add gets tensor 1 and node 0, so the refused calls used up no ids.
  EXPECT_EQ(g.add_op(41, {0}, shape(8, 16), nullptr, 0), 1u);
  EXPECT_EQ(g.node(0).id, 0u);
  // An unknown op is recorded; validation reports it.
  EXPECT_EQ(g.add_op(99, {1}, shape(8, 16), nullptr, 0), 2u);
}

TEST(GraphModel, MarkOutputAndLookups) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_op(41, {0, 0}, shape(8, 16), nullptr, 0);
  // Marking one tensor twice keeps both entries. The empty name leaves "t1", and the second mark
  // renames the tensor to "relu".
  g.mark_output(1, "");
  g.mark_output(1, "relu");
  EXPECT_EQ(g.outputs, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(g.tensor(1).name, "relu");
  EXPECT_EQ(g.node(0).inputs, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(error_of([&] { g.tensor(2); }), "AneGraph::tensor: id 2 out of range");
  EXPECT_EQ(error_of([&] { g.node(1); }), "AneGraph::node: id 1 out of range");
  EXPECT_THROW(g.tensor(2), std::out_of_range);
}

}  // namespace
}  // namespace libvorn::graph
