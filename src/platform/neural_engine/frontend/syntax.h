// The parsed program before checking: what the text says, with locations.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/neural_engine/frontend/lexer.h"

namespace vorn::neural_engine::frontend {

struct TypeSyntax {
  enum class Kind { scalar, tensor, dict };
  Kind kind = Kind::scalar;
  std::string dtype;           // element type word as written ("fp16", "uint64", ...); empty for dict
  std::vector<int64_t> shape;  // tensor only; [] is a scalar written as a tensor
  SourceLoc loc;
};

// The part of a typed value between its parentheses.
struct LiteralSyntax {
  enum class Kind { scalar, list, blobfile, dict };
  Kind kind = Kind::scalar;
  std::vector<Token> elements;                   // scalar: one token; list: all, flattened
  std::string blob_path;                         // blobfile
  uint64_t blob_offset = 0;                      // blobfile: offset of the blob metadata
  std::vector<std::pair<Token, Token>> entries;  // dict
  SourceLoc loc;
};

struct ValueSyntax {
  TypeSyntax type;
  LiteralSyntax literal;
  SourceLoc loc;
};

// What an argument is bound to: a value name, an inline value or a tuple.
struct BindingSyntax {
  enum class Kind { name, value, tuple };
  Kind kind = Kind::name;
  std::string name;
  ValueSyntax value;
  std::vector<BindingSyntax> items;
  SourceLoc loc;
};

struct ArgumentSyntax {
  std::string name;
  BindingSyntax binding;
  SourceLoc loc;
};

struct AttributeSyntax {
  std::string name;
  ValueSyntax value;
  SourceLoc loc;
};

// "type output = op(args)[attributes];"
// A typed result: "tensor<fp16, [2, 8]> a".
struct ResultSyntax {
  TypeSyntax type;
  std::string name;
  SourceLoc loc;
};

struct StatementSyntax {
  TypeSyntax type;  // the first result
  std::string output;
  SourceLoc output_loc;
  // The further results of an operation with several ("a, b = split(...)").
  std::vector<ResultSyntax> more_results;
  std::string op;
  SourceLoc op_loc;
  std::vector<ArgumentSyntax> args;
  std::vector<AttributeSyntax> attributes;
};

struct ParameterSyntax {
  TypeSyntax type;
  std::string name;
  SourceLoc loc;
  bool name_first = false;  // written "name: type"
};

struct NameSyntax {
  std::string name;
  SourceLoc loc;
};

struct FunctionSyntax {
  std::string name;
  SourceLoc loc;
  std::string opset;
  SourceLoc opset_loc;
  std::vector<ParameterSyntax> params;
  std::vector<AttributeSyntax> attributes;
  std::vector<StatementSyntax> statements;
  std::vector<NameSyntax> returns;
  SourceLoc returns_loc;
};

struct ProgramSyntax {
  std::string version;
  SourceLoc version_loc;
  std::vector<AttributeSyntax> attributes;
  std::vector<FunctionSyntax> functions;
  SourceLoc end_loc;
};

}  // namespace vorn::neural_engine::frontend
