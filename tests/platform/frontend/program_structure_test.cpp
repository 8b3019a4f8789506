// The program frame: parameters and outputs in written order, other
// functions ignored, the alternative parameter spelling, values by kind.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// Main is found after a helper whose unknown operation frobnicate raises no error, the attribute
// block after main's parameters is accepted, and an input may be listed directly among the
// outputs.
TEST(FrontendProgram, InputsAndOutputsKeepTheirWrittenOrder) {
  Program p = check_program(
      "program(1.3)\n{\n"
      "    func helper<ios18>(tensor<fp16, [2]> q) {\n        tensor<fp16, [2]> r = frobnicate(x=q);\n    } -> (r);\n"
      "    func main<ios18>(tensor<fp16, [2]> b, tensor<fp16, [2]> a) [flag = bool(true)] {\n"
      "        tensor<fp16, [2]> s = add(x=a, y=b)[name=string(\"s\")];\n"
      "        tensor<bool, [2]> m = less(x=a, y=b)[name=string(\"m\")];\n"
      "    } -> (m, s, a);\n}\n",
      {});
  // Parameters keep their written order b, a rather than being sorted by name.
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_EQ(p.values[size_t(p.inputs[0])].name, "b");
  EXPECT_EQ(p.values[size_t(p.inputs[1])].name, "a");
  ASSERT_EQ(p.outputs.size(), 3u);
  EXPECT_EQ(output_value(p, 0).name, "m");
  EXPECT_EQ(output_value(p, 0).type.dtype, DType::boolean);
  EXPECT_EQ(output_value(p, 1).name, "s");
  EXPECT_EQ(output_value(p, 2).kind, ValueKind::input);
  ASSERT_EQ(p.operations.size(), 2u);
  EXPECT_EQ(p.operations[0].op, MilOp::add);
  EXPECT_EQ(p.operations[1].op, MilOp::less);
  // Bindings resolve to the named values, not to positions.
  EXPECT_EQ(p.operations[0].arg("x"), p.inputs[1]);
  EXPECT_EQ(p.operations[0].arg("y"), p.inputs[0]);
}

// Parameters may be written 'name: type' with or without a space, and the whole program may sit on
// one line; type_text renders the type back with ', ' spacing.
TEST(FrontendProgram, NameColonTypeParametersAndCompactSpacing) {
  Program p = check_program(
      "program(1.0){func main<ios17>(a:tensor<fp32,[1,2]>,b: tensor<fp32, [1,2]>){"
      "tensor<fp32,[1,2]>c=mul(x=a,y=b);}->(c);}",
      {});
  ASSERT_EQ(p.inputs.size(), 2u);
  EXPECT_EQ(type_text(p.values[size_t(p.inputs[1])].type), "tensor<fp32, [1, 2]>");
  EXPECT_EQ(p.operations.at(0).name, "c");  // without a name attribute the result names the statement
}

TEST(FrontendProgram, DuplicateMainIsRefused) {
  std::string fn = "    func main<ios18>(tensor<fp16, [2]> a) {\n    } -> (a);\n";
  EXPECT_EQ(compile_error("program(1.3)\n{\n" + fn + fn + "}\n"), "model.mil:5:10: function 'main' is defined twice");
}

// Values are numbered in creation order: input x, then constant h, then result y.
TEST(FrontendProgram, ConstantsAndResultsAreMarked) {
  Program p = check_program(program(activation(2, 16) + " x",
                                    "        fp16 h = const()[name=string(\"h\"), val=fp16(0.5)];\n"
                                    "        " + activation(2, 16) + " y = mul(x=x, y=h)[name=string(\"y\")];\n",
                                    "y"),
                            {});
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_EQ(p.values[0].kind, ValueKind::input);
  EXPECT_EQ(p.values[1].kind, ValueKind::constant);
  EXPECT_EQ(constant_floats(p.values[1]), std::vector<float>{0.5f});
  EXPECT_EQ(p.values[2].kind, ValueKind::result);
  EXPECT_EQ(p.values[2].loc.line, 6);
  EXPECT_EQ(p.values[2].loc.column, 37);
}

}  // namespace
}  // namespace vorn::neural_engine::test
