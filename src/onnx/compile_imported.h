// An imported program compiled and loaded through the raw-MIL path.
#pragma once

#include "libvorn.h"
#include "onnx/importer.h"

namespace vorn::onnx_import {

// The compiled program as a raw-MIL handle (the caller releases it with
// libvorn_mil_release); throws with the compiler's message on failure.
libvorn_mil_t* compile_imported(const ImportedProgram& program);

// Bytes one element of `type` takes in an input or output buffer.
size_t element_bytes(MilType type);

}  // namespace vorn::onnx_import
