/*
 * Loads a counter library with dlopen. When the library exports the attach hook, it is handed
 * read_engine_activity, so its device model reads the software engine's running totals field by
 * field.
 */
#include "platform/ioreport/open_library.h"

#include <dlfcn.h>

#include "platform/ioreport/ioreport.h"
#include "platform/neural_engine/executor/activity.h"

namespace vorn::ioreport {
namespace {

void read_engine_activity(DeviceActivity* activity) {
  const neural_engine::EngineActivity engine = neural_engine::engine_activity();
  activity->bytes_moved = engine.bytes_moved;
  activity->operations = engine.operations;
  activity->busy_ns = engine.busy_ns;
}

}  // namespace

void* open_library(const std::string& path, int flags, std::string* error) {
  void* library = dlopen(path.c_str(), flags);
  if (!library) {
    const char* message = dlerror();
    if (error) *error = message ? message : path + ": cannot be opened";
    return nullptr;
  }
  // A library without the symbol is still returned, just unattached.
  if (auto attach = reinterpret_cast<AttachDeviceFn>(dlsym(library, kAttachDeviceSymbol))) {
    attach(&read_engine_activity);
  }
  return library;
}

}  // namespace vorn::ioreport
