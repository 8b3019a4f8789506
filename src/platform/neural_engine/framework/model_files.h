// The files of an in-memory model's directory: identifiers, weight lookup,
// the compiled program file. The directory lies in the process's private
// temporary directory and is reached through descriptors only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/foundation/private_files.h"
#include "platform/neural_engine/engine.h"

namespace vorn::neural_engine {

// The name of the compiled program file inside a model directory.
inline constexpr const char* kProgramFileName = "model.hwx";

// A fresh identifier of 32 hexadecimal digits from the system's random
// source, so that no one can name a model's directory before it exists.
std::string new_model_identifier(int64_t* string_id);

// Opens the model directory `identifier` in the private temporary directory,
// creating it (mode 0700) when `create` is set and it does not exist yet.
// Empty with *error set when it cannot, or when it is not this user's alone.
foundation::FileDescriptor open_model_directory(const std::string& identifier, bool create, std::string* error);

// Finds a BLOBFILE path in the descriptor's weights dictionary, else on disk
// below the model directory ("@model_path/" stands for it). Paths that would
// leave the directory, and links, resolve to nothing.
WeightResolver model_weight_resolver(const foundation::Dict& weights, const std::string& identifier);

// The largest program file a load reads: its constants and its code.
uint64_t largest_program_file();

}  // namespace vorn::neural_engine
