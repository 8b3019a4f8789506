// Model folders: a program's MIL text as model.mil and its weight files below
// weights/, named in the text as "@model_path/weights/NAME". Reading refuses
// what could leave the folder or is not a well-formed weight file; writing
// never follows a symbolic link inside the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mil/mil_text.h"

namespace vorn::core {

struct ModelFolder {
  std::string mil_text;
  std::vector<mil::WeightFile> weights;  // the files the text names, once each
};

// One BLOBFILE reference of a program text.
struct WeightReference {
  std::string path;  // as written, "@model_path/weights/NAME"
  uint64_t offset = 0;
};
std::vector<WeightReference> weight_references(const std::string& mil_text);

// A relative name of non-empty components other than "." and "..".
bool is_plain_weight_name(const std::string& name);

// Throws std::runtime_error "{file}: ..." unless `bytes` holds a storage
// header and, at each offset, a blob record whose data lies inside the file.
void check_weight_file(const std::string& file, const std::vector<uint8_t>& bytes,
                       const std::vector<uint64_t>& record_offsets);

// Reads model.mil and every weight file it names. Throws std::runtime_error
// naming the file or reference at fault.
ModelFolder read_model_folder(const std::string& folder);

// Writes model.mil and weights/NAME for every weight file into `folder`,
// creating it (not its parents) and weights/ when missing. Every file goes
// through a new temporary file renamed into place, so a symbolic link already
// in the folder is replaced, never followed. Throws std::runtime_error naming
// the path that failed.
void write_model_folder(const std::string& folder, const std::string& mil_text,
                        const std::vector<mil::WeightFile>& weights);

}  // namespace vorn::core
