// Raw-MIL handles made inside the library: from MIL text and complete weight
// files (as a model folder holds them), and the execution every entry point
// shares.
#pragma once

#include <string>
#include <vector>

#include "libvorn.h"
#include "mil/mil_text.h"

namespace vorn::core {

// Compiles and loads `text` with `weights` (each a whole weight file: storage
// header, blob records and data) into a new handle owned by the caller, or
// null with the last error "{fn}: ..." set. Weight names are the text after
// "@model_path/weights/" in the program's BLOBFILE references.
libvorn_mil_t* compile_mil_program(const char* fn, const std::string& text,
                                   const std::vector<mil::WeightFile>& weights);

// Runs the handle with buffers in the order the program declares its inputs
// and outputs. Returns a status; the last error begins with "{fn}: ". An input
// whose entry of input_dtypes (null: none) is LIBVORN_DTYPE_FP32 holds float32
// values, rounded to fp16 on their way into the engine.
int execute_mil_program(const char* fn, libvorn_mil_t* handle, const void* const* inputs,
                        const size_t* input_sizes, size_t num_inputs, void* const* outputs,
                        const size_t* output_sizes, size_t num_outputs, libvorn_mil_stats_t* stats,
                        const int32_t* input_dtypes = nullptr);

}  // namespace vorn::core
