/*
 * Registers the neural engine framework's maker under kAneFrameworkPath. call_once makes later or
 * concurrent calls do nothing more.
 */
#include <mutex>

#include "platform/neural_engine/framework.h"
#include "runtime/ane_loader.h"

namespace vorn::runtime {

void register_platform_frameworks() {
  static std::once_flag once;
  std::call_once(once, [] {
    foundation::register_framework(kAneFrameworkPath, &neural_engine::make_framework);
  });
}

}  // namespace vorn::runtime
