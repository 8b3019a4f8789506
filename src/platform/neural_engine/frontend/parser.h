// Recursive-descent parser: tokens -> ProgramSyntax. Checks the form only;
// names, operations and types are the checker's business.
#pragma once

#include <vector>

#include "platform/neural_engine/frontend/lexer.h"
#include "platform/neural_engine/frontend/syntax.h"

namespace vorn::neural_engine::frontend {

// Throws CompileError at the first token that does not fit.
ProgramSyntax parse(const std::vector<Token>& tokens);

}  // namespace vorn::neural_engine::frontend
