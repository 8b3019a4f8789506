#include "platform/neural_engine/framework.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

// Kept apart from make_framework_with so that code building a
// framework around other engine functions does not link the compiler.
std::shared_ptr<foundation::Framework> make_framework() {
  // The overloads without options: the framework passes none.
  CompileResult (*compile)(const std::string&, const WeightResolver&) = &compile_program;
  std::shared_ptr<const LoadedProgram> (*load)(const std::vector<uint8_t>&, std::string*) = &load_program;
  return make_framework_with(EngineEntry{compile, load});
}

}  // namespace vorn::neural_engine
