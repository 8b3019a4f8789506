// What one program may cost: its text, its constants after folding and its
// working memory. Beyond a limit the compile fails with a message that names
// the limit and the setting that raises it, before anything that large is made.
#include <gtest/gtest.h>

#include <regex>

#include "platform/frontend/mil_test_util.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/frontend/frontend.h"

namespace vorn::neural_engine::test {
namespace {

// A statement folding `dims` (written "2, 3") fp32 ones into a constant.
std::string fill(const std::string& name, const std::string& dims, int rank = 1) {
  return "        tensor<fp32, [" + dims + "]> " + name + " = fill(shape = tensor<int32, [" + std::to_string(rank) +
         "]>([" + dims + "]), value = fp32(1))[name = string(\"" + name + "\")];\n";
}

std::string with_body(const std::string& body) {
  return program("tensor<fp16, [1, 1, 1, 1024]> x",
                 body + "        tensor<fp16, [1, 1, 1, 1024]> t = add(x = x, y = x)[name = string(\"t\")];\n"
                        "        tensor<fp16, [1, 1, 1, 1024]> y = mul(x = t, y = t)[name = string(\"y\")];\n",
                 "y");
}

std::string check_error(const std::string& text, const ProgramLimits& limits) {
  try {
    check_program(text, {}, limits);
  } catch (const CompileError& e) {
    return e.what();
  }
  return "";
}

std::string compile_error(const std::string& text, const CompileOptions& options) {
  try {
    compile_program(text, {}, options);
  } catch (const CompileError& e) {
    return e.what();
  }
  return "";
}

TEST(ProgramLimits, FoldedConstantsCountTogether) {
  ProgramLimits limits;
  limits.constant_bytes = 1 << 20;
  struct Case {
    std::string body, error;  // error: a pattern, empty when the program fits
  };
  const Case cases[] = {
      {fill("f", "200000"), ""},
      // The fill's own arguments (8 bytes of literals) count too.
      {fill("f", "300000"), "model\\.mil:5:36: constants after folding: 1200008 bytes, above the limit of 1048576 "
                          "bytes set by VORN_MAX_CONSTANT_BYTES"},
      // Each fits alone; the second one takes the program over the limit.
      {fill("f", "200000") + fill("g", "100000"), "model\\.mil:6:36: constants after folding: 1200016 bytes, .*"},
  };
  for (const Case& c : cases) {
    const std::string error = check_error(with_body(c.body), limits);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      EXPECT_TRUE(std::regex_match(error, std::regex(c.error))) << error;
    }
  }
}

// A 700-byte program asking for 8 GiB of constants is refused under the
// default limit before the memory is taken.
TEST(ProgramLimits, DefaultLimitRefusesAHugeFillWithoutAllocatingIt) {
  const std::string error = check_error(with_body(fill("f", "2, 1073741824", 2)), program_limits());
  EXPECT_NE(error.find("constants after folding: 8589934604 bytes, above the limit of " +
                       std::to_string(program_limits().constant_bytes) + " bytes set by VORN_MAX_CONSTANT_BYTES"),
            std::string::npos)
      << error;
}

TEST(ProgramLimits, ArenaAndTextLimits) {
  CompileOptions options;
  options.fuse_elementwise = false;  // t lives in the arena: 2048 bytes
  options.limits.arena_bytes = 2048;
  EXPECT_EQ(compile_error(with_body(""), options), "");
  options.limits.arena_bytes = 2047;
  EXPECT_EQ(compile_error(with_body(""), options),
            "model.mil: working-memory arena: 2048 bytes, above the limit of 2047 bytes set by VORN_MAX_ARENA_BYTES");

  options = CompileOptions{};
  const std::string text = with_body("");
  options.limits.program_text_bytes = text.size() - 1;
  EXPECT_EQ(compile_error(text, options), "model.mil: program text: " + std::to_string(text.size()) +
                                              " bytes, above the limit of " + std::to_string(text.size() - 1) +
                                              " bytes set by VORN_MAX_PROGRAM_TEXT_BYTES");
  options.limits.program_text_bytes = text.size();
  EXPECT_EQ(compile_error(text, options), "");
}

TEST(ProgramLimits, SettingsArePlainPositiveByteCounts) {
  const std::pair<const char*, uint64_t> accepted[] = {{"1", 1}, {"4096", 4096},
                                                       {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, bytes] : accepted) {
    uint64_t parsed = 0;
    EXPECT_TRUE(parse_byte_count(text, &parsed)) << text;
    EXPECT_EQ(parsed, bytes) << text;
  }
  for (const char* text : {"", "0", "-1", "1k", " 1", "1 ", "0x10", "18446744073709551616"}) {
    uint64_t parsed = 7;
    EXPECT_FALSE(parse_byte_count(text, &parsed)) << text;
    EXPECT_EQ(parsed, 7u) << text;
  }
  EXPECT_FALSE(parse_byte_count(nullptr, nullptr));
}

}  // namespace
}  // namespace vorn::neural_engine::test
