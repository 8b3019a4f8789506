// The MIL front end: text -> checked program.
#pragma once

#include <string>

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

// Lexes, parses and checks MIL program text, resolving BLOBFILE references
// through `weights`. Throws CompileError whose text starts with
// "model.mil:<line>:<column>: " (or the weight file's path for weight errors).
Program check_program(const std::string& mil_text, const WeightResolver& weights);

}  // namespace vorn::neural_engine
