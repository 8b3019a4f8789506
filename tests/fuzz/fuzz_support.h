// What the libFuzzer targets share: a check that stops the run where it
// fails, and a loaded program run once on zero-filled surfaces of the sizes
// it asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/engine.h"

namespace vorn::fuzz {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Programs whose tensors add up to more than this are loaded but not run.
inline constexpr uint64_t kLargestRunBytes = uint64_t(16) << 20;

// Runs the program once; a refusal must say why.
inline void run_once(const neural_engine::LoadedProgram& program) {
  uint64_t total = 0;
  for (size_t i = 0; i < program.input_count(); ++i) total += program.input_bytes(i);
  for (size_t j = 0; j < program.output_count(); ++j) total += program.output_bytes(j);
  if (total > kLargestRunBytes) return;
  std::vector<foundation::SurfaceRef> inputs, outputs;
  auto make = [](uint64_t bytes) {
    foundation::Dict properties{{iosurface::kAllocSize, int64_t(bytes ? bytes : 1)}};
    return iosurface::create(properties);
  };
  for (size_t i = 0; i < program.input_count(); ++i) inputs.push_back(make(program.input_bytes(i)));
  for (size_t j = 0; j < program.output_count(); ++j) outputs.push_back(make(program.output_bytes(j)));
  std::string error;
  if (!program.evaluate(inputs, outputs, &error)) require(!error.empty());
  for (auto surface : inputs) iosurface::release(surface);
  for (auto surface : outputs) iosurface::release(surface);
}

}  // namespace vorn::fuzz
