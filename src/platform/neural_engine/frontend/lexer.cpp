/*
 * Turns MIL source into a vector of tokens, always ending with one end token, and tracks line and
 * column while scanning. At each position run skips whitespace and picks the token kind from the
 * leading characters. It tries "->" before numbers, so that '-' there is not read as a sign, and
 * numbers before identifiers, so that a signed inf or nan becomes a number. Every move through the
 * source goes through advance, which keeps line_ and column_ in step with pos_. Malformed input
 * throws at the location where the token starts.
 */
#include "platform/neural_engine/frontend/lexer.h"

#include <cstring>

#include "platform/neural_engine/frontend/diagnostics.h"

namespace vorn::neural_engine::frontend {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_start(char c) { return is_letter(c) || c == '_' || c == '@'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Lexer {
 public:
  explicit Lexer(const std::string& source) : s_(source) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      skip_space();
      Token token;
      token.loc = loc();
      // The end token keeps its default kind and empty text and is placed at the location just
      // past the last character.
      if (pos_ >= s_.size()) {
        tokens.push_back(token);
        return tokens;
      }
      char c = s_[pos_];
      if (c == '-' && peek(1) == '>') {
        token.kind = TokenKind::arrow;
        token.text = "->";
        advance(2);
      } else if (is_digit(c) || ((c == '-' || c == '+' || c == '.') && starts_number(pos_))) {
        lex_number(token);
      } else if (is_identifier_start(c)) {
        size_t start = pos_;
        while (pos_ < s_.size() && is_identifier_char(s_[pos_])) advance(1);
        token.kind = TokenKind::identifier;
        token.text = s_.substr(start, pos_ - start);
      } else if (c == '"') {
        lex_string(token);
      } else if (c != '\0' && std::strchr("()[]{}<>,;=:", c) != nullptr) {  // strchr finds the terminator too
        token.kind = TokenKind::punct;
        token.text = std::string(1, c);
        advance(1);
      } else {
        fail_at(token.loc, "unexpected character " + quoted(std::string(1, c)));
      }
      tokens.push_back(std::move(token));
    }
  }

 private:
  // Past the end this returns '\0', which callers use as a "nothing here" sentinel.
  char peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  SourceLoc loc() const { return {line_, column_}; }

  void advance(size_t n) {
    // advance stops at the end of the source, so asking it to move past the end does no harm.
    for (size_t i = 0; i < n && pos_ < s_.size(); ++i, ++pos_) {
      if (s_[pos_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) advance(1);
  }

  bool word_at(size_t at, const char* word) const {
    size_t n = std::strlen(word);
    if (s_.compare(at, n, word) != 0) return false;
    // The word must not be followed by an identifier character, so "-info" does not start a number
    // even though it begins with "inf".
    return at + n >= s_.size() || !is_identifier_char(s_[at + n]);
  }

  // A sign or a leading '.' starts a number only when digits (or inf/nan after a sign) follow.
  bool starts_number(size_t at) const {
    size_t i = at;
    if (s_[i] == '-' || s_[i] == '+') {
      ++i;
      // This accepts forms such as "-inf", "+nan" and "-infinity".
      if (i < s_.size() && (word_at(i, "inf") || word_at(i, "nan") || word_at(i, "infinity"))) return true;
    }
    // One leading '.' may come before the digit, so "-.5" counts as a number.
    if (i < s_.size() && s_[i] == '.') ++i;
    return i < s_.size() && is_digit(s_[i]);
  }

  void lex_number(Token& token) {
    size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-' || s_[pos_] == '+') advance(1);
    // After a sign, a letter can only be the start of inf or nan, because starts_number checked
    // that. The whole identifier is taken, as in "-infinity".
    if (is_letter(s_[pos_])) {  // signed inf or nan
      while (pos_ < s_.size() && is_identifier_char(s_[pos_])) advance(1);
      is_float = true;
    } else if (s_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      advance(2);
      size_t digits = scan_digits(is_hex_digit);
      if (pos_ < s_.size() && s_[pos_] == '.') {
        is_float = true;
        advance(1);
        digits += scan_digits(is_hex_digit);
      }
      // Digits are counted on both sides of the '.', so "0x.8p0" is accepted and a bare "0x" is
      // not.
      if (digits == 0) fail_at(token.loc, "malformed number " + quoted(s_.substr(start, pos_ - start)));
      if (pos_ < s_.size() && (s_[pos_] == 'p' || s_[pos_] == 'P')) {
        is_float = true;
        scan_exponent(start, token.loc);
      } else if (is_float) {
        fail_at(token.loc, "hexadecimal float " + quoted(s_.substr(start, pos_ - start)) +
                               " needs a 'p' exponent");
      }
    } else {
      size_t digits = scan_digits(is_digit);
      if (pos_ < s_.size() && s_[pos_] == '.') {
        is_float = true;
        advance(1);
        digits += scan_digits(is_digit);
      }
      if (digits == 0) fail_at(token.loc, "malformed number " + quoted(s_.substr(start, pos_ - start)));
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        is_float = true;
        scan_exponent(start, token.loc);
      }
    }
    // A number running straight into letters or another dot, such as "12abc" or "1.2.3", is
    // rejected, and the message quotes the whole run.
    if (pos_ < s_.size() && (is_identifier_char(s_[pos_]) || s_[pos_] == '.')) {
      size_t end = pos_;
      while (end < s_.size() && (is_identifier_char(s_[end]) || s_[end] == '.')) ++end;
      fail_at(token.loc, "malformed number " + quoted(s_.substr(start, end - start)));
    }
    token.kind = is_float ? TokenKind::floating : TokenKind::integer;
    token.text = s_.substr(start, pos_ - start);
  }

  size_t scan_digits(bool (*accept)(char)) {
    size_t n = 0;
    while (pos_ < s_.size() && accept(s_[pos_])) {
      advance(1);
      ++n;
    }
    return n;
  }

  void scan_exponent(size_t start, SourceLoc loc) {
    advance(1);  // e or p
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance(1);
    // An exponent needs at least one digit, so "1e" and "1e+" fail.
    if (scan_digits(is_digit) == 0) {
      fail_at(loc, "malformed exponent in " + quoted(s_.substr(start, pos_ - start)));
    }
  }

  void lex_string(Token& token) {
    advance(1);  // opening quote
    std::string text;
    for (;;) {
      // A string cannot span lines; a newline inside one counts as unterminated.
      if (pos_ >= s_.size() || s_[pos_] == '\n') fail_at(token.loc, "unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        advance(1);
        break;
      }
      if (c == '\\') {
        SourceLoc escape_loc = loc();
        char e = peek(1);
        switch (e) {
          case '"': text += '"'; break;
          case '\\': text += '\\'; break;
          case '\'': text += '\''; break;
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          // The \0 escape puts a NUL byte into the decoded text.
          case '0': text += '\0'; break;
          default:
            // A backslash at the very end of input, or just before a newline, is reported as an
            // unterminated string rather than as an unknown escape.
            if (pos_ + 1 >= s_.size() || e == '\n') fail_at(token.loc, "unterminated string");
            fail_at(escape_loc, "unknown escape sequence " + quoted(std::string("\\") + e) + " in string");
        }
        // This skips both the backslash and the escape character.
        advance(2);
        continue;
      }
      text += c;
      advance(1);
    }
    token.kind = TokenKind::string;
    token.text = std::move(text);
  }

  // This is a reference, so the source must outlive the Lexer. lex() guarantees this because the
  // Lexer exists only during the call.
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
  // Columns count bytes, so a tab counts as one column.
  int column_ = 1;
};

}  // namespace

std::vector<Token> lex(const std::string& source) { return Lexer(source).run(); }

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::identifier: return "identifier " + quoted(token.text);
    case TokenKind::integer:
    case TokenKind::floating: return "number " + quoted(token.text);
    case TokenKind::string: return "string " + quoted(token.text);
    case TokenKind::punct:
    case TokenKind::arrow: return quoted(token.text);
    case TokenKind::end: return "end of input";
  }
  // This is reached only for a value outside the listed enumerators.
  return "token";
}

}  // namespace vorn::neural_engine::frontend
