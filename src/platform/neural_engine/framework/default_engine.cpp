#include "platform/neural_engine/framework.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

// Kept apart from make_framework_with so that code building a
// framework around other engine functions does not link the compiler.
std::shared_ptr<foundation::Framework> make_framework() {
  return make_framework_with(EngineEntry{
      [](const std::string& text, const WeightResolver& weights) { return compile_program(text, weights); },
      [](const std::vector<uint8_t>& file, std::string* error) { return load_program(file, error); }});
}

}  // namespace vorn::neural_engine
