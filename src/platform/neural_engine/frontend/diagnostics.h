// Compile errors of the front end: "model.mil:<line>:<column>: <message>".
#pragma once

#include <string>

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine::frontend {

// The file name every diagnostic carries.
inline constexpr const char* kSourceName = "model.mil";

[[noreturn]] void fail_at(SourceLoc loc, const std::string& message);

// Quotes a piece of source text for a message, escaping what is not printable.
std::string quoted(const std::string& text);

}  // namespace vorn::neural_engine::frontend
