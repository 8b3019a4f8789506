/*
 * Each case pairs a signature text with the exact input and output name lists the two parsers must
 * return, taken from "name: type" items in the parameter list and in the list after "->". The
 * cases fix how whitespace and line breaks, empty names, nested parentheses, an unclosed output
 * list, a text without "->" and the empty string are handled.
 */
#include <gtest/gtest.h>

#include "runtime/ane_program.h"

namespace vorn::runtime {
namespace {

using Names = std::vector<std::string>;

struct NamesCase {
  const char* text;
  Names inputs;
  Names outputs;
};

TEST(ParseMilNames, SignaturesInNameColonTypeForm) {
  const NamesCase cases[] = {
      {"func main(a: tensor<fp16, [1, 2]>, b: tensor<fp16, [1, 2]>) -> (c)", {"a", "b"}, {}},
      {"program(1.3)\n{\n    func main<ios18>(x: T) {\n    } -> (x: T, y: T);\n}\n", {"x"}, {"x", "y"}},
      {"func main<ios18>(tensor<fp16, [1, 64, 1, 256]> x) {\n    } -> (z_output0);\n", {}, {}},
      {"no function here -> (x: T)", {}, {"x"}},
      {"func main(a: T, b: T)", {}, {}},                      // no "->": no input part
      {"func main(\n\t first  : T,\r\n second:T) -> (o: T)", {"first", "second"}, {"o"}},
      {"func main( : T, b: T) -> ( : T)", {"b"}, {}},         // empty names are skipped
      {"func main(a: T, b: T) -> (x: tensor<fp16, [1, (2)]>, y: T", {"a", "b"}, {}},  // unmatched ')'
      {"-> (p: f(q: 1), r: T)", {}, {"p", "r"}},              // nested parentheses stay inside
      {"", {}, {}},
  };
  // Both parsers see every text, so one case checks the input and output results independently.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mil_input_names(c.text), c.inputs) << c.text;
    EXPECT_EQ(parse_mil_output_names(c.text), c.outputs) << c.text;
  }
}

}  // namespace
}  // namespace vorn::runtime
