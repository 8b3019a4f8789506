/*
 * Assembles one framework from the seven engine classes. Only the in-memory model class receives
 * the engine entry points, so the compile and load functions passed in here are the ones every
 * model made by this framework calls.
 */
#include "platform/neural_engine/framework.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

std::shared_ptr<foundation::Framework> make_framework_with(EngineEntry engine) {
  auto framework = std::make_shared<foundation::Framework>();
  framework->add_class(make_device_info_class());
  framework->add_class(make_model_descriptor_class());
  framework->add_class(make_in_memory_model_class(std::move(engine)));
  framework->add_class(make_iosurface_object_class());
  framework->add_class(make_request_class());
  framework->add_class(make_client_class());
  framework->add_class(make_client_model_class());
  return framework;
}

}  // namespace vorn::neural_engine
