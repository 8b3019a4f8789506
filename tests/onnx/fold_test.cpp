// Constant folding, one node at a time, against values worked out by hand
// from the ONNX operator definitions.
#include <gtest/gtest.h>

#include <cstdint>

#include "onnx/fold.h"
#include "onnx/model_builder.h"

namespace vorn::onnx_import {
namespace {

using test::ModelBuilder;
using TP = onnx::TensorProto;

// Describes one fold case: the operator, positional inputs, integer attributes and the tensor the
// fold must produce.
struct FoldCase {
  const char* name;
  const char* op;
  std::vector<Tensor> inputs;  // named a, b, c, ... ; an empty dims+values tensor is an absent input
  // Each attribute's values. The loop writes a single value as INT, except for perm, and anything
  // else as INTS.
  std::vector<std::pair<const char*, std::vector<int64_t>>> int_attrs;
  Tensor want;
};

// Tensor stores every element as a double whatever its element type. These helpers only choose the
// type and the dims.
Tensor ints(std::vector<int64_t> dims, std::vector<double> v) { return Tensor{TP::INT64, dims, v}; }
Tensor floats(std::vector<int64_t> dims, std::vector<double> v) { return Tensor{TP::FLOAT, dims, v}; }

TEST(OnnxFolding, EvaluatesShapeArithmeticAsOnnxDefinesIt) {
  // Converted to double, INT64_MAX rounds to 2^63, and Slice must still read it as "to the end".
  const int64_t big = INT64_MAX;
  // Worked cases: Gather index -1 on [5, 6, 7] gives 7. Slice from -1 (index 3) toward -100 with
  // step -2 gives 4, 2. Div of -7 by 2 truncates to -3, while Mod gives 2. Range from 1 to 2 by
  // 0.25 gives four values.
  const FoldCase cases[] = {
      {"gather negative index", "Gather", {ints({3}, {5, 6, 7}), ints({}, {-1})}, {{"axis", {0}}}, ints({}, {7})},
      {"slice to the end with INT64_MAX", "Slice", {ints({4}, {1, 2, 3, 4}), ints({1}, {1}), ints({1}, {double(big)})},
       {}, ints({3}, {2, 3, 4})},
      {"slice backwards past the start", "Slice",
       {ints({4}, {1, 2, 3, 4}), ints({1}, {-1}), ints({1}, {-100}), ints({1}, {0}), ints({1}, {-2})}, {},
       ints({2}, {4, 2})},
      {"unsqueeze with axes input", "Unsqueeze", {ints({2}, {8, 9}), ints({2}, {0, -1})}, {}, ints({1, 2, 1}, {8, 9})},
      {"squeeze every 1", "Squeeze", {ints({1, 2, 1}, {8, 9})}, {}, ints({2}, {8, 9})},
      {"concat on axis 0", "Concat", {ints({1}, {2}), ints({2}, {-1, 64})}, {{"axis", {0}}}, ints({3}, {2, -1, 64})},
      {"range of floats", "Range", {floats({}, {1}), floats({}, {2}), floats({}, {0.25})}, {},
       floats({4}, {1, 1.25, 1.5, 1.75})},
      {"integer division truncates", "Div", {ints({2}, {-7, 7}), ints({}, {2})}, {}, ints({2}, {-3, 3})},
      {"integer mod takes the divisor's sign", "Mod", {ints({2}, {-7, 7}), ints({}, {3})}, {}, ints({2}, {2, 1})},
      {"cast to int truncates", "Cast", {floats({2}, {-1.75, 2.5})}, {{"to", {TP::INT64}}}, ints({2}, {-1, 2})},
      {"where broadcasts", "Where", {Tensor{TP::BOOL, {2, 1}, {1, 0}}, ints({}, {5}), ints({3}, {1, 2, 3})}, {},
       ints({2, 3}, {5, 5, 5, 1, 2, 3})},
      {"expand grows the shape", "Expand", {ints({2, 1}, {1, 2}), ints({2}, {2, 2})}, {}, ints({2, 2}, {1, 1, 2, 2})},
      {"reshape with 0 and -1", "Reshape", {ints({2, 3}, {1, 2, 3, 4, 5, 6}), ints({2}, {0, -1})}, {},
       ints({2, 3}, {1, 2, 3, 4, 5, 6})},
      {"transpose", "Transpose", {ints({2, 3}, {1, 2, 3, 4, 5, 6})}, {{"perm", {1, 0}}},
       ints({3, 2}, {1, 4, 2, 5, 3, 6})},
  };
  for (const FoldCase& c : cases) {
    ModelBuilder m;
    ConstantTable constants;
    std::vector<std::string> names;
    // Inputs are named 'a', 'b', ... by position and each is entered in the constant table, so
    // every input of the node is known.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      names.push_back(std::string(1, char('a' + i)));
      constants[names.back()] = c.inputs[i];
    }
    onnx::NodeProto& node = m.node(c.op, names, {"y"});
    for (const auto& [name, values] : c.int_attrs) {
      auto* a = node.add_attribute();
      a->set_name(name);
      // perm stays a list even when it holds one axis. Any other attribute with exactly one value
      // is written as a scalar INT.
      if (values.size() == 1 && std::string(name) != "perm") {
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(values[0]);
      } else {
        a->set_type(onnx::AttributeProto::INTS);
        for (int64_t v : values) a->add_ints(v);
      }
    }
    // The folded result must appear in the table under the node's output name, with the same dims,
    // values and element type.
    ASSERT_TRUE(fold_constants(m.proto(), constants)) << c.name;
    const Tensor& got = constants.at("y");
    EXPECT_EQ(got.dims, c.want.dims) << c.name;
    EXPECT_EQ(got.values, c.want.values) << c.name;
    EXPECT_EQ(got.elem_type, c.want.elem_type) << c.name;
    // A node that folds must be removed, leaving an empty graph.
    EXPECT_EQ(m.proto().graph().node_size(), 0) << c.name;
  }
}

// Shape and Size need only the static shape of their input, not its values.
TEST(OnnxFolding, ShapeAndSizeFoldFromStaticShapes) {
  ModelBuilder m(15);
  m.input("x", TP::FLOAT, {2, 3, 4});
  auto& shape = m.node("Shape", {"x"}, {"s"});
  // start = -2 keeps the last two dims of [2, 3, 4], giving [3, 4]. Size is 2 * 3 * 4 = 24.
  ModelBuilder::attr(shape, "start", -2);
  m.node("Size", {"x"}, {"n"});
  ConstantTable constants;
  ASSERT_TRUE(fold_constants(m.proto(), constants));
  EXPECT_EQ(constants.at("s").values, (std::vector<double>{3, 4}));
  EXPECT_EQ(constants.at("n").values, (std::vector<double>{24}));
}

}  // namespace
}  // namespace vorn::onnx_import
