// Loading the Neural Engine framework once per process, the device
// description, and the per-thread runtime error text through which every
// bridge operation reports failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/framework.h"

namespace vorn::runtime {

// Where the framework lives; the software Neural Engine is registered here.
inline constexpr const char* kAneFrameworkPath =
    "/System/Library/PrivateFrameworks/AppleNeuralEngine.framework/AppleNeuralEngine";

enum AneState : int { kAneNotTried = 0, kAneAvailable = 1, kAneUnavailable = 2 };

struct AneDeviceInfo {
  char architecture[32] = {};
  int32_t core_count = 0;
  int32_t num_anes = 0;
  bool valid = false;
};

// The framework's classes as the loader found them (null where absent).
struct AneClasses {
  std::shared_ptr<foundation::Class> in_memory_model_descriptor;  // _ANEInMemoryModelDescriptor
  std::shared_ptr<foundation::Class> in_memory_model;             // _ANEInMemoryModel
  std::shared_ptr<foundation::Class> iosurface_object;            // _ANEIOSurfaceObject
  std::shared_ptr<foundation::Class> request;                     // _ANERequest
  std::shared_ptr<foundation::Class> device_info;                 // _ANEDeviceInfo
  std::shared_ptr<foundation::Class> client;                      // _ANEClient
  std::shared_ptr<foundation::Class> model;                       // _ANEModel
};

// What one run of the loading algorithm found.
struct AneLoaderRecord {
  int state = kAneNotTried;
  std::string load_error;  // at most 511 characters; empty on success
  AneClasses classes;
  AneDeviceInfo device;
  bool client_available = false;
};

// The loading algorithm on the framework at `path`, without touching process
// state. ane_init runs it once on kAneFrameworkPath.
AneLoaderRecord load_ane_framework(const std::string& path);

int ane_init();
int ane_state();
const char* ane_load_error();
const char* ane_last_error();
AneDeviceInfo ane_device_info();
bool ane_client_available();
// The loaded classes; meaningful once ane_init has returned kAneAvailable.
const AneClasses& ane_classes();

// Writes the calling thread's runtime error text (cut to 511 characters).
void ane_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes the software Neural Engine (and nothing else) openable at
// kAneFrameworkPath; ane_init calls it before loading. Idempotent.
void register_platform_frameworks();

}  // namespace vorn::runtime
