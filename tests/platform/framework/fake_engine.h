// A small engine standing in for the compiler and executor, so the framework
// classes can be tested on their own. Its "MIL text" is a line of settings:
//   fake inputs=2 bytes=64 negate spill weight=@model_path/weights/w.bin fail=<message to end of text>
// A program concatenates its inputs (bytes each) into output 0, flips the
// sign bit of every fp16 value when "negate" is set, and then adds the first
// byte of the weight file to every byte when a weight is named.
#pragma once

#include <string>

#include "platform/neural_engine/framework/classes.h"

namespace vorn::test {

neural_engine::EngineEntry fake_engine();

// The program file the fake compiler writes for a settings line.
std::vector<uint8_t> fake_program_file(const std::string& settings);

}  // namespace vorn::test
