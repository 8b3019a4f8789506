// The files of an in-memory model's directory: identifiers, weight lookup,
// the compiled program file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/neural_engine/engine.h"

namespace vorn::neural_engine {

// A fresh hexadecimal identifier: a hash of the text followed by random
// digits, so two models of the same text never share a directory.
std::string new_model_identifier(const foundation::Data& mil_text, int64_t* string_id);

// Finds a BLOBFILE path in the descriptor's weights dictionary, else on disk
// below the model directory ("@model_path/" stands for it). Paths that would
// leave the directory resolve to nothing.
WeightResolver model_weight_resolver(const foundation::Dict& weights, const std::string& directory);

// Writes a file through a temporary name and a rename, so readers never see
// half a file. False with *error set on failure.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// The first file ending in ".hwx" below the directory, in path order; empty
// when there is none.
std::string find_program_file(const std::string& directory);

}  // namespace vorn::neural_engine
