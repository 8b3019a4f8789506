// libFuzzer target for compiled-program files (.hwx images), which the
// library reads back from the model directory where they can be replaced:
// any bytes must be decoded or refused with a message, and a program that
// loads must run on surfaces of the sizes it states.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "platform/neural_engine/program_file/format.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    neural_engine::read_program_file(bytes);
  } catch (const neural_engine::ProgramFileError&) {
  }
  std::string error;
  auto program = neural_engine::load_program(bytes, &error);
  if (!program) {
    fuzz::require(!error.empty());
    return 0;
  }
  fuzz::run_once(*program);
  return 0;
}
