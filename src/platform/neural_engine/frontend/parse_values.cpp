// Types, typed values, literals and argument bindings.
#include <charconv>
#include <cstring>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/parser_impl.h"

namespace vorn::neural_engine::frontend {
namespace {

// Element type words of MIL text; only some are supported, which the checker decides.
constexpr const char* kDTypeWords[] = {"fp16",  "fp32",   "fp64",   "bf16",   "int4",  "int8",
                                       "int16", "int32",  "int64",  "uint1",  "uint2", "uint3",
                                       "uint4", "uint6",  "uint8",  "uint16", "uint32", "uint64",
                                       "bool",  "string"};

// Only identifier tokens qualify, so a string token whose text matches is not a dtype.
bool is_dtype_word(const Token& t) {
  if (t.kind != TokenKind::identifier) return false;
  for (const char* word : kDTypeWords) {
    if (t.text == word) return true;
  }
  return false;
}

// list, tuple and state count as type words so that type() can reject them with a specific
// message.
bool is_type_word(const Token& t) {
  return is_dtype_word(t) || t.is_word("tensor") || t.is_word("dict") || t.is_word("list") ||
         t.is_word("tuple") || t.is_word("state");
}

}  // namespace

bool Parser::at_type() const { return is_type_word(peek()); }

// A typed value starts with a type word followed by '(' or, for tensor/dict, '<'.
bool Parser::at_value() const {
  return is_type_word(peek()) && (peek(1).is('(') || peek(1).is('<'));
}

// Handles a scalar dtype, tensor<dtype, [dims]> and dict<K, V>. The dict's key and value types are
// parsed for syntax but not stored; t records only the dict kind.
TypeSyntax Parser::type() {
  DepthGuard guard(*this, peek().loc);
  TypeSyntax t;
  t.loc = peek().loc;
  if (is_dtype_word(peek())) {
    t.kind = TypeSyntax::Kind::scalar;
    t.dtype = next().text;
    return t;
  }
  if (peek().is_word("tensor")) {
    next();
    t.kind = TypeSyntax::Kind::tensor;
    expect('<', "after 'tensor'");
    if (!is_dtype_word(peek())) unexpected("an element type such as fp16");
    t.dtype = next().text;
    expect(',', "after the element type");
    t.shape = dimensions();
    expect('>', "to close the tensor type");
    return t;
  }
  if (peek().is_word("dict")) {
    next();
    t.kind = TypeSyntax::Kind::dict;
    expect('<', "after 'dict'");
    type();
    expect(',', "between the key and value types");
    type();
    expect('>', "to close the dict type");
    return t;
  }
  // A supported type word that none of the branches above handled gets the "not supported" message
  // instead of a generic one.
  if (at_type()) fail_at(peek().loc, quoted(peek().text) + " types are not supported");
  unexpected("a type");
}

// "[]" gives the empty shape. Otherwise each entry must be a decimal integer that fits in int64,
// so [2, 3] gives {2, 3}.
std::vector<int64_t> Parser::dimensions() {
  std::vector<int64_t> shape;
  expect('[', "to open the shape");
  if (accept(']')) return shape;
  do {
    const Token& dim = peek();
    // Signs are rejected up front, so every size is non-negative.
    if (dim.kind != TokenKind::integer || dim.text[0] == '-' || dim.text[0] == '+') {
      unexpected("a dimension (a non-negative integer)");
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(dim.text.data(), dim.text.data() + dim.text.size(), value);
    // Fails on overflow or on unparsed trailing characters in the token.
    if (ec != std::errc() || end != dim.text.data() + dim.text.size()) {
      fail_at(dim.loc, "dimension " + quoted(dim.text) + " is out of range");
    }
    shape.push_back(value);
    next();
  } while (accept(','));
  expect(']', "to close the shape");
  return shape;
}

// A type followed by a parenthesised literal, such as fp16(1.0); the literal's form depends on
// that type and on the next token.
ValueSyntax Parser::value() {
  DepthGuard guard(*this, peek().loc);
  ValueSyntax v;
  v.loc = peek().loc;
  v.type = type();
  expect('(', "to open the value");
  v.literal = literal(v.type);
  expect(')', "to close the value");
  return v;
}

// A dict type always reads dict entries. Otherwise BLOBFILE, a '[' list or a single scalar token
// is chosen by the next token.
LiteralSyntax Parser::literal(const TypeSyntax& type) {
  LiteralSyntax lit;
  lit.loc = peek().loc;
  if (type.kind == TypeSyntax::Kind::dict) {
    lit.kind = LiteralSyntax::Kind::dict;
    dict_entries(lit);
  } else if (peek().is_word("BLOBFILE")) {
    lit.kind = LiteralSyntax::Kind::blobfile;
    blobfile(lit);
  } else if (peek().is('[')) {
    lit.kind = LiteralSyntax::Kind::list;
    list_elements(lit.elements);
  } else {
    lit.kind = LiteralSyntax::Kind::scalar;
    lit.elements.push_back(scalar_token("a literal value"));
  }
  return lit;
}

// Nested lists are flattened in order, so [[1,2],[3,4]] yields 1, 2, 3, 4; the nesting depth is
// not recorded.
void Parser::list_elements(std::vector<Token>& out) {
  DepthGuard guard(*this, peek().loc);
  expect('[', "to open the list");
  if (accept(']')) return;
  do {
    if (peek().is('[')) {
      list_elements(out);  // nested lists of a multi-dimensional tensor, flattened
    } else {
      out.push_back(scalar_token("a list element"));
    }
  } while (accept(','));
  expect(']', "to close the list");
}

// Accepts numbers, strings, true, false, inf, nan and infinity, and returns a copy of the token.
Token Parser::scalar_token(const char* context) {
  const Token& t = peek();
  bool ok = t.kind == TokenKind::integer || t.kind == TokenKind::floating || t.kind == TokenKind::string ||
            t.is_word("true") || t.is_word("false") || t.is_word("inf") || t.is_word("nan") ||
            t.is_word("infinity");
  if (!ok) unexpected(context);
  return next();
}

// BLOBFILE(path = string("..."), offset = uint64(64))
void Parser::blobfile(LiteralSyntax& lit) {
  // Skips the BLOBFILE word. path and offset may come in either order, each at most once, and both
  // are required.
  next();
  expect('(', "after BLOBFILE");
  bool have_path = false;
  bool have_offset = false;
  do {
    const Token& key = expect_identifier("'path' or 'offset'");
    SourceLoc key_loc = key.loc;
    std::string name = key.text;
    expect('=', "after the BLOBFILE argument name");
    if (!at_value()) unexpected("a typed value");
    ValueSyntax v = value();
    // Requires a single scalar literal with a shapeless type, so a list or a tensor-typed value is
    // refused for either key.
    bool scalar_literal = v.literal.kind == LiteralSyntax::Kind::scalar && v.type.shape.empty();
    if (name == "path") {
      if (have_path) fail_at(key_loc, "BLOBFILE has two paths");
      if (!scalar_literal || v.type.dtype != "string") fail_at(v.loc, "BLOBFILE path must be a string");
      lit.blob_path = v.literal.elements[0].text;
      have_path = true;
    } else if (name == "offset") {
      if (have_offset) fail_at(key_loc, "BLOBFILE has two offsets");
      // Any dtype whose name starts with "int" or "uint" counts as an integer type.
      bool integer_type = v.type.dtype.rfind("int", 0) == 0 || v.type.dtype.rfind("uint", 0) == 0;
      if (!scalar_literal || !integer_type || v.literal.elements[0].kind != TokenKind::integer ||
          v.literal.elements[0].text[0] == '-') {
        fail_at(v.loc, "BLOBFILE offset must be a non-negative integer such as uint64(64)");
      }
      const Token& n = v.literal.elements[0];
      // Skips a leading '+'; '-' was rejected above. Parsing into blob_offset fails if the number
      // does not fit or the token has extra characters.
      auto [end, ec] = std::from_chars(n.text.data() + (n.text[0] == '+'), n.text.data() + n.text.size(),
                                       lit.blob_offset);
      if (ec != std::errc() || end != n.text.data() + n.text.size()) {
        fail_at(v.loc, "BLOBFILE offset " + quoted(n.text) + " is out of range");
      }
      have_offset = true;
    } else {
      fail_at(key_loc, "unknown BLOBFILE argument " + quoted(name));
    }
  } while (accept(','));
  expect(')', "to close BLOBFILE");
  if (!have_path) fail_at(lit.loc, "BLOBFILE without a path");
  if (!have_offset) fail_at(lit.loc, "BLOBFILE without an offset");
}

// {{"k", "v"}, {"k2", "v2"}} or, as some hand-written texts have it, {"k", "v"}, {"k2", "v2"}.
void Parser::dict_entries(LiteralSyntax& lit) {
  // "{{" marks the form with outer braces; without them the entries start directly.
  bool outer = peek().is('{') && peek(1).is('{');
  if (outer) next();
  if (outer && accept('}')) return;
  // A lone "{}" is the empty dict.
  if (!outer && peek().is('{') && peek(1).is('}')) {  // {}
    next();
    next();
    return;
  }
  // Each entry is {key, value} made of two scalar tokens.
  do {
    expect('{', "to open a dict entry");
    Token key = scalar_token("a dict key");
    expect(',', "between a dict key and its value");
    Token value = scalar_token("a dict value");
    expect('}', "to close a dict entry");
    lit.entries.emplace_back(std::move(key), std::move(value));
  } while (accept(','));
  if (outer) expect('}', "to close the dict");
}

// Tries a '(' tuple first (tuples may nest), then a typed value, then a bare name. at_value must
// come before the identifier case because type words are identifiers, so "fp16" alone ends up as a
// name.
BindingSyntax Parser::binding() {
  DepthGuard guard(*this, peek().loc);
  BindingSyntax b;
  b.loc = peek().loc;
  if (peek().is('(')) {
    next();
    b.kind = BindingSyntax::Kind::tuple;
    do {
      b.items.push_back(binding());
    } while (accept(','));
    expect(')', "to close the tuple");
    return b;
  }
  if (at_value()) {
    b.kind = BindingSyntax::Kind::value;
    b.value = value();
    return b;
  }
  if (peek().kind != TokenKind::identifier) unexpected("a value name, a typed value or a tuple");
  b.kind = BindingSyntax::Kind::name;
  b.name = next().text;
  return b;
}

}  // namespace vorn::neural_engine::frontend
