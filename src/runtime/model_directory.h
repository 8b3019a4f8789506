// The directories the bridge makes for its programs, all inside the process's
// private temporary directory: a model directory (the MIL text and the weight
// files the framework compiles) and a compiled-model bundle's directory. Each
// is created fresh, written through its descriptor and removed only while its
// name still leads to the directory that was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mil/mil_text.h"
#include "platform/foundation/private_files.h"

namespace vorn::runtime {

// A directory the bridge made: its name in the private temporary directory
// and what it was when made.
struct OwnedDirectory {
  std::string name;
  foundation::FileIdentity identity;
  bool empty() const { return name.empty(); }
};

// A relative path whose components are neither empty, "." nor "..": joined to
// a directory it stays inside it.
bool is_plain_relative_name(const std::string& name);

// Creates the model directory `identifier` (it must not exist) with model.mil
// and weights/<name> for every weight file. False with *error set, having
// removed what it made.
bool create_model_directory(const std::string& identifier, const std::string& mil_text,
                            const std::vector<mil::WeightFile>& weights, OwnedDirectory* made, std::string* error);

// Replaces the file at `relative` inside a model directory, never through a link.
bool replace_model_file(const OwnedDirectory& directory, const std::string& relative,
                        const std::vector<uint8_t>& bytes, std::string* error);

// A fresh directory "libvorn_esp_XXXXXX" for one compiled-model bundle; the
// bundle goes inside it at the returned path ("<directory>/model.mlmodelc").
// A clash of names is retried. Empty path with *error set on failure.
std::string create_bundle_directory(OwnedDirectory* made, std::string* error);

// Removes the directory and everything in it, unless kept for debugging
// (VORN_KEEP_MODEL_DIRS, see foundation::keep_temporary_files).
void remove_owned_directory(const OwnedDirectory& directory);

}  // namespace vorn::runtime
