// Splits MIL text into tokens, each with its line and column (both from 1).
#pragma once

#include <string>
#include <vector>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine::frontend {

enum class TokenKind {
  identifier,  // letters, digits, '_' and '@', not starting with a digit
  integer,     // decimal or 0x-hex digits, with an optional sign
  floating,    // decimal with '.' or an exponent, C99 hex float, signed inf/nan
  string,      // text holds the decoded contents
  punct,       // one of ( ) [ ] { } < > , ; = :
  arrow,       // ->
  end,
};

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;  // as written, except strings (decoded) and end (empty)
  SourceLoc loc;

  bool is(char c) const { return kind == TokenKind::punct && text.size() == 1 && text[0] == c; }
  bool is_word(const char* word) const { return kind == TokenKind::identifier && text == word; }
};

// Throws CompileError on a stray character, a malformed number or string.
std::vector<Token> lex(const std::string& source);

// How a token reads in a message: "identifier 'x'", "'('", "end of input".
std::string describe(const Token& token);

}  // namespace vorn::neural_engine::frontend
