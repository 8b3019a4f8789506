// Tokens, their locations, and the lexer's refusals.
#include <gtest/gtest.h>

#include "platform/neural_engine/frontend/lexer.h"
#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

using frontend::lex;
using frontend::Token;
using frontend::TokenKind;

TEST(FrontendLexer, TokensCarryLineAndColumn) {
  std::vector<Token> tokens = lex("tensor<fp16, [1]> x =\n    relu(x=@a_1)");
  struct Expected {
    TokenKind kind;
    const char* text;
    int line, column;
  };
  // Example: 'tensor' fills columns 1 to 6, so '<' is at 7 and 'fp16' at 8; after ',' at 12 and a
  // space, '[' is at 14.
  const Expected expected[] = {
      {TokenKind::identifier, "tensor", 1, 1}, {TokenKind::punct, "<", 1, 7},  {TokenKind::identifier, "fp16", 1, 8},
      {TokenKind::punct, ",", 1, 12},          {TokenKind::punct, "[", 1, 14}, {TokenKind::integer, "1", 1, 15},
      {TokenKind::punct, "]", 1, 16},          {TokenKind::punct, ">", 1, 17}, {TokenKind::identifier, "x", 1, 19},
      {TokenKind::punct, "=", 1, 21},          {TokenKind::identifier, "relu", 2, 5},
      {TokenKind::punct, "(", 2, 9},           {TokenKind::identifier, "x", 2, 10},
      {TokenKind::punct, "=", 2, 11},          {TokenKind::identifier, "@a_1", 2, 12},
      {TokenKind::punct, ")", 2, 16},          {TokenKind::end, "", 2, 17},
  };
  // ASSERT, not EXPECT, because the loop indexes expected by the token count and must not run when
  // the lengths differ.
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Tags any failure below with the index of the token that broke.
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens[i].kind, expected[i].kind);
    EXPECT_EQ(tokens[i].text, expected[i].text);
    EXPECT_EQ(tokens[i].loc.line, expected[i].line);
    EXPECT_EQ(tokens[i].loc.column, expected[i].column);
  }
}

// A leading sign belongs to the literal; a point, an exponent, a 'p' exponent or a signed inf or
// nan name makes it floating.
TEST(FrontendLexer, NumberForms) {
  struct Case {
    const char* text;
    TokenKind kind;
  };
  const Case cases[] = {
      {"12", TokenKind::integer},        {"-3", TokenKind::integer},         {"0x10", TokenKind::integer},
      {"1.5", TokenKind::floating},      {"1e-05", TokenKind::floating},     {"9.765625e-4", TokenKind::floating},
      {".5", TokenKind::floating},       {"5.", TokenKind::floating},        {"0x1.0cp-17", TokenKind::floating},
      {"0x0p+0", TokenKind::floating},   {"-0x1.8P3", TokenKind::floating},  {"-inf", TokenKind::floating},
      {"+nan", TokenKind::floating},     {"-infinity", TokenKind::floating},
  };
  for (const Case& c : cases) {
    std::vector<Token> tokens = lex(c.text);
    // The number plus the end token; lexing '-3' as '-' and '3' would give three tokens.
    ASSERT_EQ(tokens.size(), 2u) << c.text;
    EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
    EXPECT_EQ(tokens[0].text, c.text);
  }
  // inf and nan without a sign are words; the literal reader accepts them as numbers.
  EXPECT_EQ(lex("inf")[0].kind, TokenKind::identifier);
}

// Tokens are '}', '->', '(', 'y', ')', '-1': a minus before '>' forms the arrow, while a minus
// before a digit starts a signed integer.
TEST(FrontendLexer, ArrowAndSignsAreDistinguished) {
  std::vector<Token> tokens = lex("}->(y) -1");
  EXPECT_EQ(tokens[1].kind, TokenKind::arrow);
  EXPECT_EQ(tokens[5].kind, TokenKind::integer);
  EXPECT_EQ(tokens[5].text, "-1");
}

// The raw string keeps the escapes as written; the token text must hold the decoded quote,
// backslash, newline and tab, and "" must still yield a string token.
TEST(FrontendLexer, StringEscapesAreDecoded) {
  std::vector<Token> tokens = lex(R"("a\"b\\c\nd\te" "")");
  ASSERT_EQ(tokens[0].kind, TokenKind::string);
  EXPECT_EQ(tokens[0].text, "a\"b\\c\nd\te");
  EXPECT_EQ(tokens[1].kind, TokenKind::string);
  EXPECT_EQ(tokens[1].text, "");
}

// Each message is exact, with file, line and column. A lone minus and a '//' comment are refused;
// a non-ASCII or NUL byte is printed as a hex escape; number errors point at the number's first
// character; unterminated strings, including one broken by a newline or ending in a backslash,
// point at the opening quote.
TEST(FrontendLexer, RefusesMalformedInput) {
  struct Case {
    // A std::string, so the NUL case, built with an explicit length of 3, keeps its zero byte.
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"x $", "model.mil:1:3: unexpected character '$'"},
      {"x\n  // comment", "model.mil:2:3: unexpected character '/'"},
      {"x - 1", "model.mil:1:3: unexpected character '-'"},
      {"\xC3\xA9", "model.mil:1:1: unexpected character '\\xC3'"},
      {std::string("a\0b", 3), "model.mil:1:2: unexpected character '\\x00'"},
      {"1e", "model.mil:1:1: malformed exponent in '1e'"},
      {"0x1p", "model.mil:1:1: malformed exponent in '0x1p'"},
      {"0x", "model.mil:1:1: malformed number '0x'"},
      {"12abc", "model.mil:1:1: malformed number '12abc'"},
      {"\n \"open", "model.mil:2:2: unterminated string"},
      {"\"line\nbreak\"", "model.mil:1:1: unterminated string"},
      {"\"tail\\", "model.mil:1:1: unterminated string"},
  };
  for (const Case& c : cases) {
    try {
      lex(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const CompileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
