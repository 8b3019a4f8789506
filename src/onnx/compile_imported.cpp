/*
 * Hands an imported program to the core MIL compiler. Its weight data becomes at most one file
 * named kWeightFileName, and no file when that data is empty.
 */
#include "onnx/compile_imported.h"

#include <stdexcept>

#include "core/mil_program.h"
#include "frame/errors.h"

namespace vorn::onnx_import {

size_t element_bytes(MilType type) {
  switch (type) {
    case MilType::fp16: return 2;
    case MilType::boolean: return 1;
    // Every type other than fp16 and boolean counts as 4 bytes.
    default: return 4;
  }
}

std::vector<mil::WeightFile> weight_files(const ImportedProgram& program) {
  std::vector<mil::WeightFile> weights;
  if (!program.weight_file.empty()) weights.push_back({kWeightFileName, program.weight_file});
  return weights;
}

libvorn_mil_t* compile_imported(const char* fn, const ImportedProgram& program) {
  return core::compile_mil_program(fn, program.mil_text, weight_files(program));
}

}  // namespace vorn::onnx_import
