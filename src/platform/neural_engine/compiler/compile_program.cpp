// compile_program: the front end, then the compiler.
#include "platform/neural_engine/compiler/compile.h"
#include "platform/neural_engine/frontend/frontend.h"

namespace vorn::neural_engine {

CompileResult compile_program(const std::string& mil_text, const WeightResolver& weights,
                              const CompileOptions& options) {
  // The text size is checked before parsing, so an oversized program fails without running the
  // front end.
  if (mil_text.size() > options.limits.program_text_bytes) {
    throw CompileError(std::string("model.mil: ") + limit_message("program text", mil_text.size(),
                                                                  options.limits.program_text_bytes,
                                                                  kTextLimitSetting));
  }
  // check_program's result is passed by value, so compile_checked's passes rewrite their own copy.
  return compile_checked(check_program(mil_text, weights, options.limits), options);
}

// Overload that uses a default-constructed CompileOptions, and so the default limits.
CompileResult compile_program(const std::string& mil_text, const WeightResolver& weights) {
  return compile_program(mil_text, weights, CompileOptions{});
}

}  // namespace vorn::neural_engine
