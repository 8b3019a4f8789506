// libFuzzer target for the ONNX importer: any bytes must give a program (whose
// text the engine's front end then accepts or refuses with a message) or a
// std::exception naming the fault, never a crash or a read out of bounds.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "onnx/importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    vorn::onnx_import::ImportedProgram p = vorn::onnx_import::import_onnx(bytes, "", {});
    vorn::fuzz::require(!p.mil_text.empty() && !p.outputs.empty());
  } catch (const std::exception&) {
  }
  return 0;
}
