// An imported program compiled and loaded through the raw-MIL path.
#pragma once

#include <vector>

#include "libvorn.h"
#include "mil/mil_text.h"
#include "onnx/importer.h"

namespace vorn::onnx_import {

// The program's weight files as a model folder or the compiler takes them.
std::vector<mil::WeightFile> weight_files(const ImportedProgram& program);

// The compiled program as a raw-MIL handle owned by the caller (released
// with libvorn_mil_release), or null with the last error "{fn}: ..." set.
libvorn_mil_t* compile_imported(const char* fn, const ImportedProgram& program);

// Bytes one element of `type` takes in an input or output buffer.
size_t element_bytes(MilType type);

}  // namespace vorn::onnx_import
