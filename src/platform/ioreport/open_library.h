// Opens a counter library and connects it to the software Neural Engine, the
// device whose activity it reports on this machine.
#pragma once

#include <string>

namespace vorn::ioreport {

// dlopen with `flags`; on success a library that takes a device (see
// kAttachDeviceSymbol) is given the engine's activity. Null on failure, with
// *error set to the loader's message.
void* open_library(const std::string& path, int flags, std::string* error);

}  // namespace vorn::ioreport
