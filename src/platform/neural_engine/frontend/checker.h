// Parsed program -> checked IR: names resolved, operations and their
// arguments checked, defaults materialised, types inferred and compared
// with the declared ones, constants and weights loaded.
#pragma once

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/frontend/syntax.h"

namespace vorn::neural_engine::frontend {

// Checks the function named main; other functions are parsed but ignored.
// Constants after folding beyond `constant_limit` bytes fail the check.
Program check(const ProgramSyntax& syntax, const WeightResolver& weights, uint64_t constant_limit);

}  // namespace vorn::neural_engine::frontend
