// load_program: decode and validate a program file, then check and prepare
// every step against its tensors.
#include "platform/neural_engine/executor/plan_program.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine {

// Any exception from decoding the file or building the program becomes a null result, with its
// message stored in *error when error is non-null. Kernel check failures are prefixed with
// "program file: ".
std::shared_ptr<const LoadedProgram> load_program(const std::vector<uint8_t>& program_file, std::string* error,
                                                  const LoadOptions& options) {
  try {
    return std::make_shared<PlanProgram>(read_program_file(program_file), options.reference_kernels,
                                         options.column_blocks);
  } catch (const KernelError& e) {
    if (error) *error = std::string("program file: ") + e.what();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return nullptr;
}

// Loads with default LoadOptions.
std::shared_ptr<const LoadedProgram> load_program(const std::vector<uint8_t>& program_file, std::string* error) {
  return load_program(program_file, error, LoadOptions{});
}

}  // namespace vorn::neural_engine
