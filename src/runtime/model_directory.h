// The model directory that the bridge prepares for the framework: its path,
// the MIL text and the weight files written into it.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::runtime {

// A relative path whose components are neither empty, "." nor "..": joined to
// a directory it stays inside it.
bool is_plain_relative_name(const std::string& name);

// Writes through a temporary file and a rename; false on failure.
bool write_file_atomically(const std::string& path, const void* data, size_t size);

// Creates the directory and its parents; false on failure.
bool make_directories(const std::string& path);

// True when VORN_KEEP_MODEL_DIRS is set to a value other than "0": model
// directories are then left on disk for inspection.
bool keep_model_directories();

// Removes a model directory and everything in it, unless kept for debugging.
// Only a directory directly inside the temporary directory is touched.
void remove_model_directory(const std::string& path);

// Removes a bundle "/tmp/libvorn_esp_XXXXXX.mlmodelc" and the empty directory
// "/tmp/libvorn_esp_XXXXXX" that reserved its name, unless kept for debugging.
// Any other path is left alone.
void remove_bundle_directory(const std::string& bundle);

}  // namespace vorn::runtime
