/*
 * Pins the exact text of the MIL building blocks: the fixed program header, the fp16 activation
 * type and the main-function head. It also covers the closing return lines, BLOBFILE weight
 * references built from dimensions or from a type string, and the default MilProgram record. Each
 * check compares whole strings, so a change of spacing, quoting or default offset shows up here.
 */
#include "mil/mil_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::mil {
namespace {

TEST(MilText, HeaderIsExact) {
  const std::string header = kProgramHeader;
  // The header is three newline-terminated lines: the program version, the buildInfo dictionary
  // and the opening brace.
  EXPECT_EQ(header.size(), 199u);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 3);
  EXPECT_EQ(header,
            "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", "
            "\"3510.2.1\"}, {\"coremlc-version\", \"3505.4.1\"}, "
            "{\"coremltools-component-milinternal\", \"\"}, {\"coremltools-version\", "
            "\"9.0\"}})]\n{\n");
}

TEST(MilText, ActivationTypeSpacing) {
  EXPECT_EQ(activation_type(1, 64, 1, 256), "tensor<fp16, [1, 64, 1, 256]>");
  // 64-bit dimensions print without wrapping.
  EXPECT_EQ(activation_type(1, 16384, 1, 65536), "tensor<fp16, [1, 16384, 1, 65536]>");
}

TEST(MilText, FunctionHeadOneAndTwoParameters) {
  const std::string t = activation_type(1, 64, 1, 256);
  EXPECT_EQ(function_head({{t, "x"}}), "    func main<ios18>(tensor<fp16, [1, 64, 1, 256]> x) {\n");
  EXPECT_EQ(function_head({{t, "x"}, {t, "y"}}),
            "    func main<ios18>(tensor<fp16, [1, 64, 1, 256]> x, "
            "tensor<fp16, [1, 64, 1, 256]> y) {\n");
  // An empty parameter list still prints the parentheses.
  EXPECT_EQ(function_head({}), "    func main<ios18>() {\n");
}

TEST(MilText, ReturnLines) { EXPECT_EQ(return_lines("y"), "    } -> (y);\n}\n"); }

TEST(MilText, WeightReferenceFromDimensions) {
  EXPECT_EQ(weight_reference(64, 32, 1, 1, "weight.bin"),
            "tensor<fp16, [64,32,1,1]>(BLOBFILE(path=string(\"@model_path/weights/weight.bin\"), "
            "offset=uint64(64)))");
  // The offset defaults to 64 when it is omitted, and the largest uint64 prints in full, without a
  // sign.
  EXPECT_EQ(weight_reference(1, 8, 1, 1, "w3.bin", 18446744073709551615ull),
            "tensor<fp16, [1,8,1,1]>(BLOBFILE(path=string(\"@model_path/weights/w3.bin\"), "
            "offset=uint64(18446744073709551615)))");
}

TEST(MilText, WeightReferenceFromType) {
  // The type string is used exactly as given, so its blank-free shape list is kept.
  EXPECT_EQ(weight_reference("tensor<fp16, [1,64,1,1]>", "gamma.bin"),
            "tensor<fp16, [1,64,1,1]>(BLOBFILE(path=string(\"@model_path/weights/gamma.bin\"), "
            "offset=uint64(64)))");
}

TEST(MilText, ProgramRecordDefaults) {
  MilProgram program;
  // Channels and positions start at 0; only the unit dimensions are preset.
  EXPECT_EQ(program.input_shape, (std::array<int32_t, 4>{1, 0, 1, 0}));
  EXPECT_EQ(program.output_shape, (std::array<int32_t, 4>{1, 0, 1, 0}));
  EXPECT_TRUE(program.weight_file.empty());
  EXPECT_TRUE(program.weight_files.empty());
}

}  // namespace
}  // namespace vorn::mil
