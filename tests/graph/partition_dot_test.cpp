// The partition picture through the C API: clusters per group with the
// backend's name, boxes per operation, tensors as edges with their shapes,
// and caller-given names escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/graph_test_support.h"
#include "graph/partition_dot.h"

namespace vorn::graph_test {
namespace {

// The text of one cluster, from its header to its closing brace.
std::string cluster(const std::string& dot, int index) {
  const size_t begin = dot.find("subgraph cluster_" + std::to_string(index) + " {");
  if (begin == std::string::npos) return "";
  return dot.substr(begin, dot.find("  }\n", begin) - begin);
}

TEST(PartitionDot, GroupsOperationsAndTensors) {
  // x -> RELU -> TANH -> a; x -> NEG -> b; ADD(a, b): three groups, the first a chain of two,
  // all of them the MIL backend's.
  GraphPtr g = new_graph();
  const int32_t x = input(g.get(), 32, 16, "in \"x\"");
  const int32_t r = op(g.get(), LIBVORN_OP_RELU, {uint32_t(x)}, 32, 16);
  const int32_t a = op(g.get(), LIBVORN_OP_TANH, {uint32_t(r)}, 32, 16);
  const int32_t b = op(g.get(), LIBVORN_OP_NEG, {uint32_t(x)}, 32, 16);
  const int32_t y = op(g.get(), LIBVORN_OP_ADD, {uint32_t(a), uint32_t(b)}, 32, 16);
  ASSERT_EQ(libvorn_graph_mark_output(g.get(), uint32_t(y), "y"), 0);
  CompiledPtr compiled(libvorn_graph_compile(g.get()));
  ASSERT_TRUE(compiled) << libvorn_last_error();

  const char* text = libvorn_compiled_graph_dot(compiled.get());
  ASSERT_NE(text, nullptr) << libvorn_last_error();
  const std::string dot = text;
  EXPECT_EQ(dot.rfind("digraph partition {", 0), 0u) << dot;
  EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");

  // Each cluster holds exactly its group's boxes, in order, under its backend's name.
  const std::vector<std::vector<std::string>> groups = {{"RELU", "TANH"}, {"NEG"}, {"ADD"}};
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string c = cluster(dot, int(i));
    EXPECT_NE(c.find("label=\"group " + std::to_string(i) + ": MIL\""), std::string::npos) << dot;
    size_t at = 0, boxes = 0;
    for (const std::string& op_name : groups[i]) {
      at = c.find("[shape=box, label=\"" + op_name + "\"]", at);
      EXPECT_NE(at, std::string::npos) << op_name << " in group " << i << ":\n" << dot;
    }
    for (size_t p = c.find("shape=box"); p != std::string::npos; p = c.find("shape=box", p + 1)) ++boxes;
    EXPECT_EQ(boxes, groups[i].size()) << dot;
  }
  EXPECT_EQ(cluster(dot, 3), "");

  // The caller's quote is escaped; every tensor edge carries its shape.
  EXPECT_NE(dot.find("label=\"input in \\\"x\\\"\""), std::string::npos) << dot;
  EXPECT_NE(dot.find("in0 -> op1 [label=\"in \\\"x\\\" [1, 32, 1, 16]\"]"), std::string::npos) << dot;
  EXPECT_NE(dot.find("op1 -> op2 [label=\"t1 [1, 32, 1, 16]\"]"), std::string::npos) << dot;
  EXPECT_NE(dot.find("op2 -> op4 [label=\"t2 [1, 32, 1, 16]\"]"), std::string::npos) << dot;
  EXPECT_NE(dot.find("op3 -> op4 [label=\"t3 [1, 32, 1, 16]\"]"), std::string::npos) << dot;
  EXPECT_NE(dot.find("op4 -> out0 [label=\"y [1, 32, 1, 16]\"]"), std::string::npos) << dot;

  // A second call gives the same text again.
  EXPECT_EQ(std::string(libvorn_compiled_graph_dot(compiled.get())), dot);
}

// Each cluster carries the name of the backend its group records, whatever it is.
TEST(PartitionDot, ClustersNamedByTheirBackend) {
  using namespace libvorn::graph;
  GraphExecutable exe;
  for (uint32_t id : {0u, 1u, 2u}) {
    exe.tensor_shapes[id] = TensorShape{1, 8, 1, 16};
    exe.tensor_names[id] = "t" + std::to_string(id);
  }
  exe.inputs = {0};
  exe.outputs = {2};
  CompiledGroup first, second;
  first.backend = "HWX";
  first.sketch = {{LIBVORN_OP_RELU, {0}, 1}};
  second.backend = "Espresso";
  second.sketch = {{LIBVORN_OP_MATMUL, {1}, 2}};
  exe.groups.push_back(std::move(first));
  exe.groups.push_back(std::move(second));
  const std::string dot = partition_dot(exe);
  EXPECT_NE(cluster(dot, 0).find("label=\"group 0: HWX\""), std::string::npos) << dot;
  EXPECT_NE(cluster(dot, 1).find("label=\"group 1: Espresso\""), std::string::npos) << dot;
  EXPECT_NE(cluster(dot, 1).find("label=\"MATMUL\""), std::string::npos) << dot;
  EXPECT_NE(dot.find("op1 -> op2 [label=\"t1 [1, 8, 1, 16]\"]"), std::string::npos) << dot;
}

TEST(PartitionDot, NullCompiledGraph) {
  EXPECT_EQ(libvorn_compiled_graph_dot(nullptr), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_compiled_graph_dot: null compiled graph");
}

}  // namespace
}  // namespace vorn::graph_test
