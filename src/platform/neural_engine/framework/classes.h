// Builders of the engine's framework classes, one per file.
#pragma once

#include <memory>

#include "platform/foundation/object.h"

namespace vorn::neural_engine {

std::shared_ptr<foundation::Class> make_device_info_class();

}  // namespace vorn::neural_engine
