// Partition into chains, routing over the backend list, the shared surface
// size and the compile driver's executable.
#include <gtest/gtest.h>

#include "graph/compiler_backend.h"
#include "graph/graph_executable.h"
#include "graph/partition.h"

namespace libvorn::graph {
namespace {

TensorShape shape(int c, int s) { return TensorShape{1, c, 1, s}; }

std::vector<uint8_t> matmul_weights(int ic, int oc) { return std::vector<uint8_t>(size_t(ic) * oc * 2, 0); }

// x -> MATMUL -> GELU -> MATMUL, the last result marked.
AneGraph projection_chain(bool mark_gelu) {
  AneGraph g;
  g.add_input("x", shape(32, 16));
  const auto w1 = matmul_weights(32, 64), w2 = matmul_weights(64, 32);
  g.add_op(0, {0}, shape(64, 16), w1.data(), w1.size());
  g.add_op(3, {1}, shape(64, 16), nullptr, 0);
  g.add_op(0, {2}, shape(32, 16), w2.data(), w2.size());
  if (mark_gelu) g.mark_output(2, "");
  g.mark_output(3, "");
  return g;
}

struct Group {
  std::vector<uint32_t> nodes, inputs;
  uint32_t output;
};

void expect_groups(const AneGraph& g, const std::vector<Group>& expected) {
  const auto groups = partition(g);
  ASSERT_EQ(groups.size(), expected.size());
  for (size_t k = 0; k < groups.size(); ++k) {
    EXPECT_EQ(groups[k].nodes, expected[k].nodes) << "group " << k;
    EXPECT_EQ(groups[k].inputs, expected[k].inputs) << "group " << k;
    EXPECT_EQ(groups[k].output, expected[k].output) << "group " << k;
    EXPECT_EQ(groups[k].parameters, in_parameter_order(groups[k].inputs)) << "group " << k;
  }
}

TEST(Partition, ChainsEndWhereAValueHasAnotherReader) {
  expect_groups(projection_chain(false), {{{0, 1, 2}, {0}, 3}});
  expect_groups(projection_chain(true), {{{0, 1}, {0}, 2}, {{2}, {2}, 3}});
}

TEST(Partition, LaterOperandsJoinTheGroupInputsOnce) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_input("y", shape(8, 16));
  g.add_input("z", shape(8, 16));
  g.add_op(41, {0}, shape(8, 16), nullptr, 0);     // t3 = relu(x)
  g.add_op(5, {3, 0}, shape(8, 16), nullptr, 0);   // t4 = t3 + x: x already listed
  g.add_op(35, {4, 2}, shape(8, 16), nullptr, 0);  // t5 = t4 - z
  g.add_op(6, {5, 1}, shape(8, 16), nullptr, 0);   // t6 = t5 * y
  g.mark_output(6, "");
  expect_groups(g, {{{0, 1, 2, 3}, {0, 2, 1}, 6}});
}

TEST(Partition, RepeatedOperandIsOneGroupInput) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_op(6, {0, 0}, shape(8, 16), nullptr, 0);  // t1 = x * x
  g.add_op(41, {1}, shape(8, 16), nullptr, 0);    // joins: t1 has one reader
  g.add_op(5, {2, 2}, shape(8, 16), nullptr, 0);  // t2 is read twice: a new group
  g.mark_output(3, "");
  expect_groups(g, {{{0, 1}, {0}, 2}, {{2}, {2}, 3}});
}

TEST(Partition, UnfusableOpsAndSharedWeightFilesStartGroups) {
  AneGraph g;
  g.add_input("x", shape(8, 16));
  g.add_op(41, {0}, shape(8, 16), nullptr, 0);
  g.add_op(8, {1}, shape(8, 16), nullptr, 0);  // CAST
  g.add_op(41, {2}, shape(8, 16), nullptr, 0);
  g.mark_output(3, "");
  // Only the joining node's op counts: the RELU after the CAST joins its group.
  expect_groups(g, {{{0}, {0}, 1}, {{1, 2}, {1}, 3}});

  AneGraph w;
  w.add_input("x", shape(8, 16));
  const std::vector<uint8_t> scale(16, 0);
  w.add_op(10, {0}, shape(8, 16), scale.data(), scale.size());
  w.add_op(10, {1}, shape(8, 16), scale.data(), scale.size());
  w.mark_output(2, "");
  expect_groups(w, {{{0, 1}, {0}, 2}});
  w.nodes[1].weight_file = w.nodes[0].weight_file;  // one program cannot hold two files of one name
  expect_groups(w, {{{0}, {0}, 1}, {{1}, {1}, 2}});
}

TEST(Partition, ValueNamesInByteOrder) {
  EXPECT_EQ(in_parameter_order({9, 10, 1, 100, 2}), (std::vector<uint32_t>{1, 10, 100, 2, 9}));
}

// A backend that records what it was asked and answers as told.
class Recorder : public CompilerBackend {
 public:
  explicit Recorder(bool single_nodes_only) : single_nodes_only_(single_nodes_only) {}
  bool supports(const AneGraph&, const GraphGroup& group) override {
    return !single_nodes_only_ || group.nodes.size() == 1;
  }
  vorn::runtime::AneProgram* compile(const AneGraph&, const GraphGroup&, const std::string& name) override {
    names.push_back(name);
    return nullptr;
  }
  std::vector<std::string> names;

 private:
  bool single_nodes_only_;
};

TEST(Routing, FirstSupportingBackendDecidesWithoutFallback) {
  Recorder single(true), any(false);
  RoutingBackend routing;
  routing.backends = {&single, &any};
  const AneGraph g = projection_chain(true);
  const auto groups = partition(g);
  // Each group is compiled by the backend route picks, as compile_graph does.
  auto compile = [&](const GraphGroup& group, const std::string& name) {
    CompilerBackend* backend = routing.route(g, group);
    return backend ? backend->compile(g, group, name) : nullptr;
  };
  EXPECT_EQ(compile(groups[1], "group_1"), nullptr);  // one node: the first backend's null stands
  EXPECT_EQ(compile(groups[0], "group_0"), nullptr);
  EXPECT_EQ(single.names, (std::vector<std::string>{"group_1"}));
  EXPECT_EQ(any.names, (std::vector<std::string>{"group_0"}));
  // route names the backend that compiled each group; one without a name of
  // its own goes by its class name.
  EXPECT_EQ(routing.route(g, groups[1]), &single);
  EXPECT_EQ(routing.route(g, groups[0]), &any);
  EXPECT_EQ(single.name(), "Recorder");
  routing.backends.clear();
  EXPECT_EQ(compile(groups[0], "group_0"), nullptr);
}

struct SizeCase {
  int c, s;
  uint64_t expected;
};

TEST(AllocSize, RowsAlignedForInputsAndOutputs) {
  for (const SizeCase& k : {SizeCase{64, 128, 49152}, SizeCase{5, 16, 49280}, SizeCase{100, 16, 51200},
                            SizeCase{768, 128, 196608}, SizeCase{3, 4096, 49152}}) {
    AneGraph g;
    g.add_input("x", shape(k.c, k.s));
    g.add_op(41, {0}, shape(k.c, k.s), nullptr, 0);
    g.mark_output(1, "");
    EXPECT_EQ(alloc_size(g), k.expected) << k.c << " x " << k.s;
  }
}

TEST(CompileGraph, GroupsNamedInOrderWithResultSurfaces) {
  const AneGraph g = projection_chain(true);
  auto executable = compile_graph(g);
  ASSERT_TRUE(executable);
  ASSERT_EQ(executable->groups.size(), 2u);
  EXPECT_EQ(executable->groups[0].program->name, "group_0");
  EXPECT_EQ(executable->groups[1].program->name, "group_1");
  EXPECT_EQ(executable->groups[0].nodes, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(executable->groups[1].inputs, (std::vector<uint32_t>{2}));
  EXPECT_EQ(executable->alloc_size, 49152u);
  ASSERT_EQ(executable->buffers.size(), 2u);
  EXPECT_EQ(executable->buffers.at(2)->channels, 64);
  EXPECT_EQ(executable->buffers.at(3)->channels, 32);
  EXPECT_EQ(executable->tensor_bytes.at(1), 64u * 16 * 2);
  EXPECT_EQ(executable->tensor_shapes.at(3), shape(32, 16));
  EXPECT_EQ(executable->outputs, (std::vector<uint32_t>{2, 3}));

  auto again = compile_graph(g);
  ASSERT_TRUE(again);
  EXPECT_NE(again->groups[0].program.get(), executable->groups[0].program.get());
  EXPECT_NE(again->buffers.at(2).get(), executable->buffers.at(2).get());
}

TEST(CompileGraph, InvalidOrUnloweredGraphsGiveNull) {
  AneGraph invalid = projection_chain(false);
  invalid.nodes[0].weights.pop_back();
  EXPECT_EQ(compile_graph(invalid), nullptr);

  AneGraph cast;
  cast.add_input("x", shape(8, 16));
  cast.add_op(41, {0}, shape(8, 16), nullptr, 0);
  cast.add_op(8, {1}, shape(8, 16), nullptr, 0);
  cast.mark_output(2, "");
  EXPECT_TRUE(cast.validate().empty());
  EXPECT_EQ(compile_graph(cast), nullptr);
}

}  // namespace
}  // namespace libvorn::graph
