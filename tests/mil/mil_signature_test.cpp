// Inputs and outputs read from MIL text: names, element types, shapes, bytes.
#include <gtest/gtest.h>

#include "mil/mil_signature.h"

namespace vorn::test {
namespace {

using mil::ElementType;

// This holds one expected tensor; bytes is -1 and type is unknown when the size cannot be worked
// out.
struct Expected {
  std::string name;
  ElementType type;
  std::vector<int64_t> dims;
  int64_t bytes;
};

void expect_tensors(const std::vector<mil::MilTensor>& got, const std::vector<Expected>& want) {
  // ASSERT stops the check here, before anything indexes past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].dims, want[i].dims);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
  }
}

// The text mixes both parameter forms (type name and name: type) and a scalar parameter. It also
// has a statement split over two lines and a name string that holds ';' and '='. It includes two
// multi-result statements, one comma-separated and one parenthesised. Its return list contains a
// parameter and an undeclared name.
TEST(MilSignature, ParametersStatementResultsAndReturnList) {
  const std::string text =
      "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 4, 1, 8]> x, tensor<fp32, [2, 3]> y, "
      "tensor<int8, [5]> q, int32 n, z: tensor<uint16, [2, 1, 1, 1, 3]>) {\n"
      "        tensor<int32, [1]> ax = const()[name=string(\"a;x = 1\"), val=tensor<int32, [1]>([3])];\n"
      "        tensor<fp16, [1, 4, 1, 1]> m =\n            reduce_max(x=x, axes=ax)[name=string(\"m\")];\n"
      "        tensor<bool, [3]> b = const()[name=string(\"b\"), val=tensor<bool, [3]>([true, false, true])];\n"
      "        tensor<fp16, [1, 1, 1, 8]> s_0, tensor<fp16, [1, 3, 1, 8]> s_1 = split(x=x)[name=string(\"s\")];\n"
      "        (tensor<fp16, [2]> v, tensor<int32, [2]> i) = topk(x=x)[name=string(\"t\")];\n"
      "        tensor<uint3, [4]> odd = const()[name=string(\"odd\"), val=tensor<uint3, [4]>([1, 2, 3, 4])];\n"
      "    } -> (s_1, m, i, y, b, s_0, v, odd, unknown);\n}\n";
  mil::MilSignature signature = mil::parse_mil_signature(text);
  // Bytes are element count times element size. x is 1*4*1*8 = 32 fp16 values, so 64 bytes; the
  // scalar n has no dims and 4 bytes; z is 6 uint16 values, so 12 bytes.
  expect_tensors(signature.inputs, {{"x", ElementType::fp16, {1, 4, 1, 8}, 64},
                                    {"y", ElementType::fp32, {2, 3}, 24},
                                    {"q", ElementType::int8, {5}, 5},
                                    {"n", ElementType::int32, {}, 4},
                                    {"z", ElementType::uint16, {2, 1, 1, 1, 3}, 12}});
  // Results of one statement keep their own sizes; a returned parameter keeps
  // its own; types without a layout and names never declared stay unknown.
  expect_tensors(signature.outputs, {{"s_1", ElementType::fp16, {1, 3, 1, 8}, 48},
                                     {"m", ElementType::fp16, {1, 4, 1, 1}, 8},
                                     {"i", ElementType::int32, {2}, 8},
                                     {"y", ElementType::fp32, {2, 3}, 24},
                                     {"b", ElementType::boolean, {3}, 3},
                                     {"s_0", ElementType::fp16, {1, 1, 1, 8}, 16},
                                     {"v", ElementType::fp16, {2}, 4},
                                     {"odd", ElementType::unknown, {}, -1},
                                     {"unknown", ElementType::unknown, {}, -1}});
}

// Each text is empty, cut off, or missing a function body; or it has a non-numeric dimension, or
// dimensions whose byte product overflows 64 bits (99999999999 * 99999999 * 2 exceeds 2^63).
// Whatever tensors come back must carry no size and no type.
TEST(MilSignature, UnreadableTextGivesNothingToCheck) {
  for (const char* text : {"", "func main", "func main<ios18>(tensor<fp16, [1, 2", "program(1.3) { }",
                           "func main<ios18>(tensor<fp16, [99999999999, 99999999]> x) {\n    } -> (x);\n",
                           "func main<ios18>(tensor<fp16, [n, 2]> x) {\n    } -> (x);\n"}) {
    SCOPED_TRACE(text);
    mil::MilSignature signature = mil::parse_mil_signature(text);
    // An empty list passes this check, so the test also accepts a parser that returns no tensors
    // at all.
    for (const auto* list : {&signature.inputs, &signature.outputs}) {
      for (const mil::MilTensor& tensor : *list) {
        EXPECT_EQ(tensor.bytes, -1);
        EXPECT_EQ(tensor.type, ElementType::unknown);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::test
