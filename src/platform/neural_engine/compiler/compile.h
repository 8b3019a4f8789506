// Compiling a checked program (the part of compile_program after the front end).
#pragma once

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

// Takes the program by value: the compiler's passes rewrite it.
CompileResult compile_checked(Program program, const CompileOptions& options = {});

}  // namespace vorn::neural_engine
