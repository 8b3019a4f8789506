#include "platform/neural_engine/framework.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

// Kept apart from make_framework_with so that code building a
// framework around other engine functions does not link the compiler.
std::shared_ptr<foundation::Framework> make_framework() {
  return make_framework_with(EngineEntry{&compile_program, &load_program});
}

}  // namespace vorn::neural_engine
