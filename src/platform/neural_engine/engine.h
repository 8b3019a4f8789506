// The software Neural Engine as the framework classes use it: compile MIL text
// into a program file image, load a program file, and evaluate a loaded
// program on surfaces. Nothing here knows about libvorn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/neural_engine/limits/program_limits.h"

namespace vorn::neural_engine {

// A compile error. what() reads like a compiler's diagnostic:
// "model.mil:14:9: unknown operation 'frobnicate'"; weight problems name the
// file: "weights/w.bin: file not found".
class CompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds the bytes of a weight file by the path written in a BLOBFILE
// reference (for example "@model_path/weights/w.bin"); null when missing.
using WeightResolver = std::function<foundation::Data(const std::string& path)>;

struct CompileResult {
  std::vector<uint8_t> program_file;  // the .hwx image (first word 0xBEEFFACE)
  uint64_t live_intermediate_bytes = 0;  // peak on-chip memory the plan needs
  bool spills = false;                   // live intermediates exceed the 32 MiB on-chip memory
};

inline constexpr uint64_t kOnChipMemoryBytes = 32ull << 20;

// Parses, checks, plans and encodes. Throws CompileError.
CompileResult compile_program(const std::string& mil_text, const WeightResolver& weights);

// Switches for tests that compare the compiler's paths with each other.
struct CompileOptions {
  bool fuse_elementwise = true;   // run elementwise chains tile by tile
  bool match_activations = true;  // encode single activations in their patchable form
  bool fuse_layer_norms = true;   // run layer norms spelled out step by step as one layer_norm
  bool fold_batch_norms = true;   // fold batch_norm after a constant conv into its weight and bias
  ProgramLimits limits = program_limits();
};
CompileResult compile_program(const std::string& mil_text, const WeightResolver& weights,
                              const CompileOptions& options);

class LoadedProgram {
 public:
  virtual ~LoadedProgram() = default;
  // Number of inputs and outputs and their byte sizes, in the order the
  // request lists them (the function's parameters and return values).
  virtual size_t input_count() const = 0;
  virtual size_t output_count() const = 0;
  virtual uint64_t input_bytes(size_t index) const = 0;
  virtual uint64_t output_bytes(size_t index) const = 0;
  virtual bool spills() const = 0;
  // Runs the program. Safe to call from several threads at once: every call
  // has its own scratch memory. Returns false with *error set when a surface
  // is missing or smaller than the bytes the program reads or writes.
  virtual bool evaluate(const std::vector<foundation::SurfaceRef>& inputs,
                        const std::vector<foundation::SurfaceRef>& outputs,
                        std::string* error) const = 0;
};

// Decodes a program file image. Returns null with *error set when the image is
// not a valid program file.
std::shared_ptr<const LoadedProgram> load_program(const std::vector<uint8_t>& program_file,
                                                  std::string* error);

struct LoadOptions {
  bool reference_kernels = false;  // run the plain reference path of every kernel
  bool column_blocks = true;       // run multi-step plans block by block of columns
};
std::shared_ptr<const LoadedProgram> load_program(const std::vector<uint8_t>& program_file,
                                                  std::string* error, const LoadOptions& options);

}  // namespace vorn::neural_engine
