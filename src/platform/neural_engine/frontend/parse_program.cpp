// Program, function and statement rules, and the token cursor.
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/parser.h"
#include "platform/neural_engine/frontend/parser_impl.h"

namespace vorn::neural_engine::frontend {

// Builds a Parser over the token list and parses one whole program; the first failure ends the
// parse through fail_at.
ProgramSyntax parse(const std::vector<Token>& tokens) { return Parser(tokens).program(); }

// Counts nesting across type, value, list and binding recursion; on overflow it undoes its own
// increment before reporting the failure.
Parser::DepthGuard::DepthGuard(Parser& p, SourceLoc loc) : parser(p) {
  if (++parser.depth_ > kMaxDepth) {
    --parser.depth_;
    fail_at(loc, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

const Token& Parser::peek(size_t ahead) const {
  size_t at = pos_ + ahead;
  return at < tokens_.size() ? tokens_[at] : tokens_.back();  // the last token is always end
}

// Returns the current token and advances, except at the last token, so calls at the end keep
// returning that end token.
const Token& Parser::next() {
  const Token& token = peek();
  if (pos_ < tokens_.size() - 1) ++pos_;
  return token;
}

// Consumes the token only when it matches, so it suits optional separators such as the commas in
// do-while lists.
bool Parser::accept(char c) {
  if (!peek().is(c)) return false;
  next();
  return true;
}

// The message joins the quoted character and the context, as in "expected ')' after the program
// version, found ...".
const Token& Parser::expect(char c, const char* context) {
  if (!peek().is(c)) unexpected(std::string("'") + c + "' " + context);
  return next();
}

const Token& Parser::expect_identifier(const char* what) {
  if (peek().kind != TokenKind::identifier) unexpected(what);
  return next();
}

void Parser::expect_word(const char* word, const char* context) {
  if (!peek().is_word(word)) unexpected(std::string("'") + word + "' " + context);
  next();
}

// Reports at the current token, naming what was expected and what was actually found.
void Parser::unexpected(const std::string& expected) const {
  fail_at(peek().loc, "expected " + expected + ", found " + describe(peek()));
}

// Grammar: program(version) [attributes] { functions } followed by end of input. The version may
// be an integer or a floating token, and its text is kept exactly as written.
ProgramSyntax Parser::program() {
  ProgramSyntax program;
  expect_word("program", "at the start of the program");
  expect('(', "after 'program'");
  const Token& version = peek();
  if (version.kind != TokenKind::floating && version.kind != TokenKind::integer) {
    unexpected("a program version such as 1.3");
  }
  program.version = version.text;
  program.version_loc = version.loc;
  next();
  expect(')', "after the program version");
  if (peek().is('[')) program.attributes = attributes();
  expect('{', "to open the program body");
  while (!peek().is('}')) {
    // Without this check an unclosed body would loop forever, since next() stops at the end token.
    if (peek().kind == TokenKind::end) unexpected("'}' to close the program body");
    program.functions.push_back(function());
  }
  // Consumes the closing '}'.
  next();
  if (peek().kind != TokenKind::end) unexpected("end of input after the program body");
  program.end_loc = peek().loc;
  return program;
}

// Grammar: func name<opset>(params) [attributes] { statements } -> (outputs);. The parameter list
// may be empty, but the output list needs at least one name.
FunctionSyntax Parser::function() {
  FunctionSyntax fn;
  expect_word("func", "to start a function");
  const Token& name = expect_identifier("a function name");
  fn.name = name.text;
  fn.loc = name.loc;
  expect('<', "before the function's opset");
  const Token& opset = expect_identifier("an opset such as ios18");
  fn.opset = opset.text;
  fn.opset_loc = opset.loc;
  expect('>', "after the opset");
  expect('(', "to open the parameter list");
  if (!peek().is(')')) {
    // Comma-separated parameters; a trailing comma fails inside parameter().
    do {
      fn.params.push_back(parameter());
    } while (accept(','));
  }
  expect(')', "to close the parameter list");
  if (peek().is('[')) fn.attributes = attributes();
  expect('{', "to open the function body");
  while (!peek().is('}')) {
    if (peek().kind == TokenKind::end) unexpected("'}' to close the function body");
    fn.statements.push_back(statement());
  }
  next();
  if (peek().kind != TokenKind::arrow) unexpected("'->' and the function's outputs");
  next();
  fn.returns_loc = expect('(', "to open the output list").loc;
  do {
    const Token& out = expect_identifier("an output name");
    fn.returns.push_back({out.text, out.loc});
  } while (accept(','));
  expect(')', "to close the output list");
  expect(';', "after the output list");
  return fn;
}

// "type name", or "name: type".
ParameterSyntax Parser::parameter() {
  ParameterSyntax param;
  // Two-token lookahead picks the name-first form. Type words are identifiers too, so "fp16 x" has
  // no ':' second and takes the type-first path.
  if (peek().kind == TokenKind::identifier && peek(1).is(':')) {
    const Token& name = next();
    param.name = name.text;
    param.loc = name.loc;
    param.name_first = true;
    next();  // ':'
    param.type = type();
    return param;
  }
  if (!at_type()) unexpected("a parameter type");
  param.type = type();
  const Token& name = expect_identifier("a parameter name");
  param.name = name.text;
  param.loc = name.loc;
  return param;
}

// One statement. Several results are written comma-separated before '=',
// optionally in parentheses: "tensor<fp16, [2]> a, tensor<fp16, [2]> b = split(...)".
StatementSyntax Parser::statement() {
  StatementSyntax st;
  // An opening '(' is optional but must then be closed after the last result.
  bool parenthesised = accept('(');
  if (!at_type()) unexpected("a statement (a result type, a name, '=' and an operation)");
  st.type = type();
  const Token& out = expect_identifier("the name of the statement's result");
  st.output = out.text;
  st.output_loc = out.loc;
  while (accept(',')) {
    ResultSyntax result;
    if (!at_type()) unexpected("the type of a further result");
    result.type = type();
    const Token& name = expect_identifier("the name of a further result");
    result.name = name.text;
    result.loc = name.loc;
    st.more_results.push_back(std::move(result));
  }
  if (parenthesised) expect(')', "to close the list of results");
  expect('=', "after the result name");
  const Token& op = expect_identifier("an operation name");
  st.op = op.text;
  st.op_loc = op.loc;
  expect('(', "after the operation name");
  // An empty argument list is allowed.
  if (!peek().is(')')) st.args = arguments();
  expect(')', "to close the argument list");
  if (peek().is('[')) st.attributes = attributes();
  expect(';', "at the end of the statement");
  return st;
}

// One or more name=binding pairs separated by commas.
std::vector<ArgumentSyntax> Parser::arguments() {
  std::vector<ArgumentSyntax> args;
  do {
    ArgumentSyntax arg;
    const Token& name = expect_identifier("an argument name");
    arg.name = name.text;
    arg.loc = name.loc;
    expect('=', "after the argument name");
    arg.binding = binding();
    args.push_back(std::move(arg));
  } while (accept(','));
  return args;
}

// Each attribute binds a name to a typed value such as string("x"); a bare name or bare literal
// fails the at_value check.
std::vector<AttributeSyntax> Parser::attributes() {
  std::vector<AttributeSyntax> attrs;
  expect('[', "to open the attribute list");
  do {
    AttributeSyntax attr;
    const Token& name = expect_identifier("an attribute name");
    attr.name = name.text;
    attr.loc = name.loc;
    expect('=', "after the attribute name");
    if (!at_value()) unexpected("a typed value such as string(\"x\")");
    attr.value = value();
    attrs.push_back(std::move(attr));
  } while (accept(','));
  expect(']', "to close the attribute list");
  return attrs;
}

}  // namespace vorn::neural_engine::frontend
