#include "onnx/compile_imported.h"

#include <memory>
#include <stdexcept>

#include "core/handle.h"
#include "mil/weight_file.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::onnx_import {

size_t element_bytes(MilType type) {
  switch (type) {
    case MilType::fp16: return 2;
    case MilType::boolean: return 1;
    default: return 4;
  }
}

libvorn_mil_t* compile_imported(const ImportedProgram& program) {
  runtime::ane_init();
  std::vector<mil::WeightFile> weights;
  if (!program.weight_file.empty()) weights.push_back({kWeightFileName, program.weight_file});
  runtime::AneProgram* compiled = runtime::ane_compile_load(program.mil_text, weights, "onnx_model");
  if (!compiled) throw std::runtime_error(runtime::ane_last_error());
  std::unique_ptr<libvorn_mil_t> handle;
  try {
    handle = std::make_unique<libvorn_mil_t>();
  } catch (...) {
    runtime::ane_release(compiled);
    throw;
  }
  for (const ProgramValue& v : program.inputs) {
    handle->input_bytes.push_back(int64_t(element_bytes(v.type)) * int64_t(checked_numel(v.dims, v.onnx_name)));
  }
  for (const ProgramValue& v : program.outputs) {
    handle->output_bytes.push_back(int64_t(element_bytes(v.type)) * int64_t(checked_numel(v.dims, v.onnx_name)));
  }
  handle->program = compiled;
  return handle.release();
}

}  // namespace vorn::onnx_import
