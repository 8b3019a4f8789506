// libFuzzer target for compiled-program files (.hwx images), which the
// library reads back from the model directory where they can be replaced:
// any bytes must be decoded or refused with a message; what decodes must
// encode to a file that decodes to the same plan; a program that loads must
// run on random inputs and pass the oracle of fuzz_support.h.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "platform/neural_engine/program_file/format.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    // Decode, encode, decode: the second image must be the first's.
    const std::vector<uint8_t> encoded = neural_engine::write_plan_file(neural_engine::read_program_file(bytes));
    fuzz::require(neural_engine::write_plan_file(neural_engine::read_program_file(encoded)) == encoded);
  } catch (const neural_engine::ProgramFileError& e) {
    fuzz::require(*e.what() != '\0');
  }
  std::string error;
  auto program = neural_engine::load_program(bytes, &error);
  if (!program) {
    fuzz::require(!error.empty());
    return 0;
  }
  fuzz::run_and_compare(bytes, fuzz::seed_of(data, size));
  return 0;
}
