#include "platform/neural_engine/framework.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

std::shared_ptr<foundation::Framework> make_framework() {
  auto framework = std::make_shared<foundation::Framework>();
  framework->add_class(make_device_info_class());
  return framework;
}

}  // namespace vorn::neural_engine
