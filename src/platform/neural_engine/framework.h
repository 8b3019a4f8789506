// The software Neural Engine presented as a framework: the _ANE* classes and
// messages that the runtime bridge sends, backed by the engine's compiler and
// executor.
#pragma once

#include <memory>

#include "platform/foundation/framework.h"

namespace vorn::neural_engine {

struct EngineEntry;

// A new framework object holding every class of the engine, backed by the
// engine's compiler and loader.
std::shared_ptr<foundation::Framework> make_framework();
// The same classes calling the given engine functions instead (tests).
std::shared_ptr<foundation::Framework> make_framework_with(EngineEntry engine);

// What _ANEDeviceInfo reports.
inline constexpr const char* kArchitectureName = "vsw1";
inline constexpr int kCoreCount = 16;
inline constexpr int kEngineCount = 1;

}  // namespace vorn::neural_engine
