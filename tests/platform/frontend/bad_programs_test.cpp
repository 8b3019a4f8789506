// Programs that must be refused, each with one diagnostic that names the
// problem and carries its line and column.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// Line 4 holds the statement under test; it starts at column 9.
std::string with_statement(const std::string& statement, const std::string& out = "y") {
  return "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 4]> x, tensor<int32, [2]> n) {\n        " +
         statement + "\n    } -> (" + out + ");\n}\n";
}

// One refused program: a test name, its whole source text and the exact diagnostic that
// compile_error must return for it.
struct BadProgram {
  // Suffix of the generated test name. It must be unique across kCases and use only letters,
  // digits and underscores, because the instantiation hands it to gtest unchanged.
  const char* name;
  std::string text;
  // Compared as one whole string, so the "model.mil:" prefix, the line, the column and the wording
  // must all match. Columns count from 1, which is why the statement after eight spaces starts at
  // column 9.
  std::string message;  // the whole diagnostic
};

// Columns follow from the fixed layout. In "tensor<fp16, [1, 4]> y = relu(x=q);" the 21-character
// type starts at column 9, so y is at 30, relu at 34, the argument name x at 39 and its value q at
// 41. An unknown operation is reported at its name, a bad argument at its name or value, and a
// wrong declared result at the type's first column, 9. In huge_shape, 65536^3 = 2^48 elements
// exceeds the 2147483648 = 2^31 quoted in the message. Some cases pass "x" as the output, so the
// output list names parameter x instead of y.
const BadProgram kCases[] = {
    // Syntax.
    {"stray_character", with_statement("# a comment"), "model.mil:4:9: unexpected character '#'"},
    {"missing_semicolon", with_statement("tensor<fp16, [1, 4]> y = relu(x=x)"),
     "model.mil:5:5: expected ';' at the end of the statement, found '}'"},
    {"unterminated_string", with_statement("tensor<fp16, [1, 4]> y = relu(x=x)[name=string(\"y)];"),
     "model.mil:4:56: unterminated string"},
    {"bad_escape", with_statement("tensor<fp16, [1, 4]> y = relu(x=x)[name=string(\"a\\qb\")];"),
     "model.mil:4:58: unknown escape sequence '\\\\q' in string"},
    {"malformed_number", with_statement("fp16 y = const()[val=fp16(1.5.2)];"),
     "model.mil:4:35: malformed number '1.5.2'"},
    {"hex_float_without_exponent", with_statement("fp16 y = const()[val=fp16(0x1.8)];"),
     "model.mil:4:35: hexadecimal float '0x1.8' needs a 'p' exponent"},
    {"bare_number_argument", with_statement("tensor<fp16, [1, 4]> y = softmax(x=x, axis=1);"),
     "model.mil:4:52: expected a value name, a typed value or a tuple, found number '1'"},
    {"garbage_after_program", with_statement("tensor<fp16, [1, 4]> y = relu(x=x);") + "extra",
     "model.mil:7:1: expected end of input after the program body, found identifier 'extra'"},
    {"missing_arrow", "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1]> x) {\n    } (x);\n}\n",
     "model.mil:4:7: expected '->' and the function's outputs, found '('"},
    {"deep_nesting",
     with_statement("tensor<int32, [1]> y = const()[val=tensor<int32, [1]>(" + std::string(40, '[') + "1" +
                    std::string(40, ']') + ")];"),
     "model.mil:4:94: nesting deeper than 32 levels"},
    // Program frame.
    {"version", "program(2.0)\n{\n}\n", "model.mil:1:9: unsupported program version '2.0' (expected 1.x)"},
    {"no_main", "program(1.3)\n{\n    func other<ios18>(tensor<fp16, [1]> x) {\n    } -> (x);\n}\n",
     "model.mil:6:1: the program has no function named 'main'"},
    {"opset", "program(1.3)\n{\n    func main<ios12>(tensor<fp16, [1]> x) {\n    } -> (x);\n}\n",
     "model.mil:3:15: unsupported opset 'ios12' (expected ios15 to ios18)"},
    {"scalar_parameter", "program(1.3)\n{\n    func main<ios18>(fp16 x) {\n    } -> (x);\n}\n",
     "model.mil:3:22: parameter 'x' must be a tensor of rank 1 to 5, not fp16"},
    {"unknown_output", with_statement("tensor<fp16, [1, 4]> y = relu(x=x);", "z"),
     "model.mil:5:11: unknown name 'z'"},
    // Names and operations.
    {"unknown_operation", with_statement("tensor<fp16, [1, 4]> y = frobnicate(x=x)[name=string(\"y\")];"),
     "model.mil:4:34: unknown operation 'frobnicate'"},
    {"unknown_name", with_statement("tensor<fp16, [1, 4]> y = relu(x=q);"), "model.mil:4:41: unknown name 'q'"},
    {"redefinition", with_statement("tensor<fp16, [1, 4]> x = relu(x=x);", "x"),
     "model.mil:4:30: redefinition of 'x' (first defined at 3:43)"},
    {"self_reference", with_statement("tensor<fp16, [1, 4]> y = relu(x=y);"), "model.mil:4:41: unknown name 'y'"},
    {"unknown_argument", with_statement("tensor<fp16, [1, 4]> y = relu(x=x, alpha=x);"),
     "model.mil:4:44: relu: unknown argument 'alpha' (expected x)"},
    {"argument_twice", with_statement("tensor<fp16, [1, 4]> y = relu(x=x, x=x);"),
     "model.mil:4:44: relu: argument 'x' is given twice"},
    {"missing_argument", with_statement("tensor<fp16, [1, 4]> y = add(x=x);"),
     "model.mil:4:34: add: missing argument 'y'"},
    {"unknown_attribute", with_statement("tensor<fp16, [1, 4]> y = relu(x=x)[mode=string(\"a\")];"),
     "model.mil:4:44: unknown attribute 'mode' of 'relu'"},
    {"tuple_for_single_value", with_statement("tensor<fp16, [1, 4]> y = relu(x=(x, x));"),
     "model.mil:4:41: relu 'x': takes one value, not a tuple"},
    {"constant_required", with_statement("tensor<fp16, [1]> y = reduce_sum(x=x, axes=n);"),
     "model.mil:4:52: reduce_sum 'axes': must be a constant, 'n' is not"},
    // Types.
    {"dtype_not_allowed", with_statement("tensor<int32, [2]> y = relu(x=n);"),
     "model.mil:4:39: relu 'x': dtype int32 is not allowed (expected fp16, fp32)"},
    {"dtype_mismatch", with_statement("tensor<fp16, [1, 4]> y = add(x=x, y=int32(1));"),
     "model.mil:4:45: add 'y': has dtype int32, expected fp16 (the dtype of 'x')"},
    {"bool_arithmetic", with_statement("tensor<fp16, [1, 4]> y = add(x=x, y=bool(true));"),
     "model.mil:4:45: add 'y': dtype bool is not allowed (expected fp16, fp32, int32)"},
    {"declared_shape", with_statement("tensor<fp16, [1, 8]> y = relu(x=x);"),
     "model.mil:4:9: 'y' is declared tensor<fp16, [1, 8]> but relu gives tensor<fp16, [1, 4]>"},
    {"declared_dtype", with_statement("tensor<fp16, [1, 4]> y = less(x=x, y=fp16(0));"),
     "model.mil:4:9: 'y' is declared tensor<fp16, [1, 4]> but less gives tensor<bool, [1, 4]>"},
    {"unsupported_dtype", with_statement("tensor<bf16, [1, 4]> y = relu(x=x);"),
     "model.mil:4:9: result 'y': element type 'bf16' is not supported"},
    {"narrow_literal_range", with_statement("tensor<int8, [2]> y = const()[val=tensor<int8, [2]>([1, 128])];", "x"),
     "model.mil:4:65: integer '128' does not fit int8"},
    {"rank_six", with_statement("tensor<fp16, [1, 1, 1, 1, 1, 4]> y = relu(x=x);"),
     "model.mil:4:9: result 'y': rank 6 is above the supported 5"},
    {"zero_dimension", with_statement("tensor<fp16, [1, 0]> y = relu(x=x);"),
     "model.mil:4:9: result 'y': dimension 0 in [1, 0] is not positive"},
    {"huge_shape", with_statement("tensor<fp16, [65536, 65536, 65536]> y = relu(x=x);"),
     "model.mil:4:9: result 'y': shape [65536, 65536, 65536] has more than 2147483648 elements"},
    {"broadcast", with_statement("tensor<fp16, [1, 4]> y = add(x=x, y=tensor<fp16, [3]>([1, 2, 3]));"),
     "model.mil:4:45: add 'y': shape [3] does not broadcast with [1, 4] of 'x'"},
    // Constants.
    {"literal_count", with_statement("tensor<int32, [4]> y = const()[val=tensor<int32, [4]>([1,2,3])];", "x"),
     "model.mil:4:63: tensor<int32, [4]> needs 4 values, the literal has 3"},
    {"int32_range", with_statement("int32 y = const()[val=int32(2147483648)];", "x"),
     "model.mil:4:37: integer '2147483648' does not fit int32"},
    {"float_for_int", with_statement("int32 y = const()[val=int32(1.5)];", "x"),
     "model.mil:4:37: expected an int32 integer, found number '1.5'"},
    {"const_type_mismatch", with_statement("fp32 y = const()[val=fp16(1)];", "x"),
     "model.mil:4:9: 'y' is declared fp32 but its value is fp16"},
    {"const_without_val", with_statement("fp32 y = const()[name=string(\"y\")];", "x"),
     "model.mil:4:18: const without a val attribute"},
    // Operation-specific checks.
    {"cast_target", with_statement("tensor<fp16, [1, 4]> y = cast(x=x, dtype=string(\"int4\"));"),
     "model.mil:4:50: cast 'dtype': cannot cast to 'int4' (expected \"fp16\", \"fp32\", \"int32\", \"bool\", "
     "\"int8\", \"uint8\", \"int16\" or \"uint16\")"},
    {"clip_bounds", with_statement("tensor<fp16, [1, 4]> y = clip(x=x, alpha=fp16(2), beta=fp16(1));"),
     "model.mil:4:34: clip: alpha (2.000000) must be less than beta (1.000000)"},
    {"clip_equal_bounds", with_statement("tensor<fp16, [1, 4]> y = clip(x=x, alpha=fp16(1), beta=fp16(1));"),
     "model.mil:4:34: clip: alpha (1.000000) must be less than beta (1.000000)"},
    {"softmax_axis", with_statement("tensor<fp16, [1, 4]> y = softmax(x=x, axis=int32(2));"),
     "model.mil:4:52: softmax 'axis': axis 2 is out of range for rank 2"},
    {"leaky_relu_without_alpha", with_statement("tensor<fp16, [1, 4]> y = leaky_relu(x=x);"),
     "model.mil:4:34: leaky_relu: missing argument 'alpha'"},
    {"gelu_mode", with_statement("tensor<fp16, [1, 4]> y = gelu(x=x, mode=string(\"FAST\"));"),
     "model.mil:4:49: gelu 'mode': unknown mode 'FAST' (expected \"EXACT\", \"TANH_APPROXIMATION\" or \"SIGMOID_APPROXIMATION\")"},
    // Several results.
    {"split_sizes_sum",
     with_statement("tensor<fp16, [1, 1]> y, tensor<fp16, [1, 2]> z = split(x=x, axis=int32(1), "
                    "split_sizes=tensor<int32, [2]>([1, 2]));"),
     "model.mil:4:96: split 'split_sizes': [1, 2] adds up to 3, not the 4 elements of axis 1"},
    {"split_uneven", with_statement("tensor<fp16, [1, 2]> y, tensor<fp16, [1, 2]> z = split(x=x, axis=int32(1), num_splits=int32(3));"),
     "model.mil:4:95: split 'num_splits': 3 does not divide the 4 elements of axis 1"},
    {"split_result_count", with_statement("tensor<fp16, [1, 2]> y = split(x=x, axis=int32(1), num_splits=int32(2));"),
     "model.mil:4:30: split gives 2 results, the statement declares 1"},
    {"split_result_type",
     with_statement("tensor<fp16, [1, 2]> y, tensor<fp16, [1, 3]> z = split(x=x, axis=int32(1), num_splits=int32(2));"),
     "model.mil:4:33: 'z' is declared tensor<fp16, [1, 3]> but split result 1 gives tensor<fp16, [1, 2]>"},
    {"const_two_results", with_statement("fp16 y, fp16 z = const()[val=fp16(1)];"), "model.mil:4:22: const has one result"},
    // Indices and padding.
    {"gather_index_range",
     with_statement("tensor<fp16, [2, 4]> y = gather(x=x, indices=tensor<int32, [2]>([0, 1]), axis=int32(0));"),
     "model.mil:4:54: gather 'indices': index 1 at position 1 is outside a dimension of size 1"},
    {"reflect_pad_too_wide",
     with_statement("tensor<fp16, [1, 12]> y = pad(x=x, pad=tensor<int32, [2]>([4, 4]), mode=string(\"reflect\"));"),
     "model.mil:4:48: pad 'pad': reflect pads axis 1 by 4, more than its 4 elements less one"},
};

// Parameterised fixture with no state of its own; GetParam yields the BadProgram of the current
// instance.
class BadPrograms : public ::testing::TestWithParam<BadProgram> {};

// Each instance compiles its text and compares the returned diagnostic with the expected one. On a
// mismatch the program text is streamed after the two values, so the reported column can be
// counted by hand.
TEST_P(BadPrograms, RefusedWithLocatedMessage) {
  const BadProgram& c = GetParam();
  EXPECT_EQ(compile_error(c.text), c.message) << c.text;
}

// Creates one test per kCases entry under the Frontend prefix, named by the case's name field
// rather than its index. A failure then reads as, for example,
// Frontend/BadPrograms.RefusedWithLocatedMessage/redefinition.
INSTANTIATE_TEST_SUITE_P(Frontend, BadPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadProgram>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::neural_engine::test
