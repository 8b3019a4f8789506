// Parameter and result byte counts read from MIL text.
#include <gtest/gtest.h>

#include "mil/mil_signature.h"

namespace vorn::test {
namespace {

const std::string kBody =
    "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 4, 1, 8]> x, tensor<fp32, [2, 3]> y, "
    "tensor<int8, [5]> q, int32 n) {\n"
    "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([3])];\n"
    "        tensor<fp16, [1, 4, 1, 1]> m = reduce_max(x=x, axes=ax)[name=string(\"m\")];\n"
    "        tensor<bool, [3]> b = const()[name=string(\"b\"), val=tensor<bool, [3]>([true, false, true])];\n"
    "    } -> (m, y, b, unknown);\n}\n";

TEST(MilSignature, ByteCountsOfParametersAndResults) {
  mil::MilSignature signature = mil::parse_mil_signature(kBody);
  EXPECT_EQ(signature.input_bytes, (std::vector<int64_t>{64, 24, -1, 4}));
  // A returned parameter keeps its own size; types without a known layout and
  // names never declared stay unknown.
  EXPECT_EQ(signature.output_bytes, (std::vector<int64_t>{8, 24, -1, -1}));
}

TEST(MilSignature, UnreadableTextGivesNothingToCheck) {
  for (const char* text : {"", "func main", "func main<ios18>(tensor<fp16, [1, 2", "program(1.3) { }",
                           "func main<ios18>(tensor<fp16, [99999999999, 2]> x) {\n    } -> (x);\n"}) {
    SCOPED_TRACE(text);
    mil::MilSignature signature = mil::parse_mil_signature(text);
    for (int64_t bytes : signature.input_bytes) EXPECT_EQ(bytes, -1);
    for (int64_t bytes : signature.output_bytes) EXPECT_EQ(bytes, -1);
  }
}

}  // namespace
}  // namespace vorn::test
