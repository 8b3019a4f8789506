// The MIL front end: text -> checked program.
#pragma once

#include <string>

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

// Lexes, parses and checks MIL program text, resolving BLOBFILE references
// through `weights`. Throws CompileError whose text starts with
// "model.mil:<line>:<column>: "; weight problems then name the file as written,
// "model.mil:12:60: @model_path/weights/w.bin: weight file not found".
// Only the function named main is checked; other functions are ignored.
Program check_program(const std::string& mil_text, const WeightResolver& weights);
// The same within the given limits: constants after folding beyond
// limits.constant_bytes are a compile error.
Program check_program(const std::string& mil_text, const WeightResolver& weights, const ProgramLimits& limits);

}  // namespace vorn::neural_engine
