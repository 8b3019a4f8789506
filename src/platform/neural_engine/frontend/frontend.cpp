/*
 * Chains lex, parse and check; each stage throws CompileError at its first problem. The
 * two-argument form uses program_limits() as its limits.
 */
#include "platform/neural_engine/frontend/frontend.h"

#include "platform/neural_engine/frontend/checker.h"
#include "platform/neural_engine/frontend/lexer.h"
#include "platform/neural_engine/frontend/parser.h"

namespace vorn::neural_engine {

Program check_program(const std::string& mil_text, const WeightResolver& weights) {
  return check_program(mil_text, weights, program_limits());
}

Program check_program(const std::string& mil_text, const WeightResolver& weights, const ProgramLimits& limits) {
  return frontend::check(frontend::parse(frontend::lex(mil_text)), weights, limits.constant_bytes);
}

}  // namespace vorn::neural_engine
