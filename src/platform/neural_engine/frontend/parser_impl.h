// The parser's cursor and grammar rules, shared by parse_program.cpp
// (program, functions, statements) and parse_values.cpp (types and values).
#pragma once

#include <string>
#include <vector>

#include "platform/neural_engine/frontend/syntax.h"

namespace vorn::neural_engine::frontend {

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  ProgramSyntax program();

 private:
  // Nested lists, tuples and types deeper than this are refused, so hostile
  // input cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  struct DepthGuard {
    DepthGuard(Parser& parser, SourceLoc loc);
    ~DepthGuard() { --parser.depth_; }
    Parser& parser;
  };

  // Cursor.
  const Token& peek(size_t ahead = 0) const;
  const Token& next();
  bool accept(char c);
  const Token& expect(char c, const char* context);
  const Token& expect_identifier(const char* what);
  void expect_word(const char* word, const char* context);
  [[noreturn]] void unexpected(const std::string& expected) const;

  // Program structure (parse_program.cpp).
  FunctionSyntax function();
  ParameterSyntax parameter();
  StatementSyntax statement();
  std::vector<ArgumentSyntax> arguments();
  std::vector<AttributeSyntax> attributes();

  // Types and values (parse_values.cpp).
  bool at_type() const;
  bool at_value() const;
  TypeSyntax type();
  std::vector<int64_t> dimensions();
  ValueSyntax value();
  LiteralSyntax literal(const TypeSyntax& type);
  void list_elements(std::vector<Token>& out);
  Token scalar_token(const char* context);
  void blobfile(LiteralSyntax& literal);
  void dict_entries(LiteralSyntax& literal);
  BindingSyntax binding();

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace vorn::neural_engine::frontend
