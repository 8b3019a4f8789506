// ONNX model in, one MIL program and its weight file out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "onnx/mil_writer.h"
#include "onnx/model_loader.h"

namespace vorn::onnx_import {

// A parameter or result of the program, with the ONNX value it stands for.
struct ProgramValue {
  std::string onnx_name;
  std::string mil_name;
  MilType type = MilType::fp16;
  Dims dims;
};

struct ImportedProgram {
  std::string mil_text;
  std::vector<uint8_t> weight_file;  // the blob records behind kWeightFileName; empty when none
  std::vector<ProgramValue> inputs;
  std::vector<ProgramValue> outputs;
};

// `folder` is where external data lives (empty for a model given as bytes).
ImportedProgram import_onnx(const std::string& bytes, const std::string& folder, const ShapeBindings& shapes);
ImportedProgram import_onnx_file(const std::string& path, const ShapeBindings& shapes);

}  // namespace vorn::onnx_import
