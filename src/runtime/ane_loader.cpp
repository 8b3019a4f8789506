/*
 * Loads the Neural Engine framework once per process and publishes what it found to every later
 * caller. load_ane_framework runs run_loader on a fresh record: it opens the framework, requires
 * four classes, interns the in-memory selectors, checks that the model class can compile, then
 * reads the optional device class and the client connection classes. ane_init runs this once under
 * g_once, stores the result in g_record and publishes it through g_loaded; the accessors read it
 * through published_record. The runtime error text is separate: each thread has one fixed buffer,
 * written by ane_set_error.
 */
#include "runtime/ane_loader.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <mutex>

#include "frame/error_text.h"

namespace vorn::runtime {

namespace {

using foundation::Class;
using foundation::Value;

// Size of the load error and of each thread's runtime error, NUL included.
constexpr size_t kAneErrorBytes = 512;

// The messages of the in-memory path, interned once the framework is found.
constexpr const char* kPathASelectors[] = {
    "modelWithMILText:weights:optionsPlist:",
    "inMemoryModelWithDescriptor:",
    "hexStringIdentifier",
    "compileWithQoS:options:error:",
    "loadWithQoS:options:error:",
    "unloadWithQoS:error:",
    "objectWithIOSurface:",
    "requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:",
    "processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:",
    "evaluateWithQoS:options:request:error:",
};

// The messages of the client connection.
constexpr const char* kPathBSelectors[] = {
    "sharedConnection",
    "modelAtURL:key:",
    "compileModel:options:qos:error:",
    "loadModel:options:qos:error:",
    "initWithIOSurface:startOffset:shouldRetain:",
    "initWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"
    "sharedEvents:transactionHandle:",
    "mapIOSurfacesWithModel:request:cacheInference:error:",
    "doEvaluateDirectWithModel:options:request:qos:error:",
    "unmapIOSurfacesWithModel:request:",
    "doUnloadModel:options:qos:error:",
};

template <size_t N>
void register_selectors(const char* const (&names)[N]) {
  // Only interns each name; the returned selector is discarded. Path B's list is interned only
  // when both client classes exist.
  for (const char* name : names) foundation::sel(name);
}

void set_text(std::string& out, const std::string& text) {
  // Keeps at most 511 characters, so the text fits the 512-byte error size with its NUL. A
  // 600-character message keeps its first 511.
  out = text.substr(0, kAneErrorBytes - 1);
}

// A class message answered only when the class responds to it; nil otherwise.
Value ask_optional(Class& cls, const char* selector) {
  const foundation::Sel s = foundation::sel(selector);
  // The responds_to check means a class without the message is never sent it; the caller then gets
  // a nil Value.
  return cls.responds_to(s) ? cls.send(s, {}, nullptr) : Value();
}

// Whatever the device class reports that has the expected kind; the rest stays zero.
AneDeviceInfo read_device_info(Class& cls) {
  AneDeviceInfo device;
  const Value architecture = ask_optional(cls, "aneArchitectureType");
  // A name is copied only if it is 1 to 31 bytes long. The zeroed array supplies the terminator:
  // "h13" fills 3 bytes and leaves the rest zero. A 32-byte name is dropped, not cut.
  if (auto name = std::get_if<std::string>(&architecture.storage());
      name && !name->empty() && name->size() <= sizeof device.architecture - 1) {
    std::memcpy(device.architecture, name->data(), name->size());
  }
  const Value cores = ask_optional(cls, "numANECores");
  const Value engines = ask_optional(cls, "numANEs");
  try {
    // as_int throws when the reply is not a number, for example the nil from ask_optional, and the
    // count then stays 0.
    device.core_count = static_cast<int32_t>(cores.as_int());
  } catch (const foundation::ObjcException&) {  // not a number: not reported
  }
  try {
    device.num_anes = static_cast<int32_t>(engines.as_int());
  } catch (const foundation::ObjcException&) {
  }
  // Set once the class exists, even if it reported nothing.
  device.valid = true;
  return device;
}

void run_loader(const std::string& path, AneLoaderRecord& record) {
  std::string dl_error;
  std::shared_ptr<foundation::Framework> framework = foundation::open_framework(path, &dl_error);
  if (!framework) {
    set_text(record.load_error, "dlopen failed: " + dl_error);
    return;
  }
  AneClasses& classes = record.classes;
  // Each of these four classes is mandatory. The first one missing ends loading with its name in
  // load_error, and state stays unavailable.
  const std::pair<std::shared_ptr<Class>*, const char*> required[] = {
      {&classes.in_memory_model_descriptor, "_ANEInMemoryModelDescriptor"},
      {&classes.in_memory_model, "_ANEInMemoryModel"},
      {&classes.iosurface_object, "_ANEIOSurfaceObject"},
      {&classes.request, "_ANERequest"},
  };
  for (const auto& [slot, name] : required) {
    *slot = framework->class_named(name);
    if (!*slot) {
      set_text(record.load_error, std::string(name) + " class not found");
      return;
    }
  }
  register_selectors(kPathASelectors);
  // The selectors are interned before this check, so the instance check can use an
  // already-registered selector.
  if (!classes.in_memory_model->instances_respond_to(
          foundation::sel("compileWithQoS:options:error:"))) {
    set_text(record.load_error, "_ANEInMemoryModel does not respond to compileWithQoS:options:error:");
    return;
  }
  classes.device_info = framework->class_named("_ANEDeviceInfo");
  // The device class is optional; without it device.valid stays false.
  if (classes.device_info) record.device = read_device_info(*classes.device_info);
  classes.client = framework->class_named("_ANEClient");
  classes.model = framework->class_named("_ANEModel");
  // Path B needs both classes; with either one missing, client_available stays false.
  if (classes.client && classes.model) {
    register_selectors(kPathBSelectors);
    record.client_available = true;
  }
  // The only place that marks the framework available, so every early return above leaves the
  // state preset by the caller.
  record.state = kAneAvailable;
}

// Process-wide loader state. The record is written once inside the once-only
// body and published through `g_loaded`; readers before that see defaults.
std::atomic<int> g_state{kAneNotTried};
std::atomic<bool> g_loaded{false};
std::once_flag g_once;
AneLoaderRecord g_record;

thread_local char t_last_error[kAneErrorBytes] = {};

const AneLoaderRecord& published_record() {
  static const AneLoaderRecord empty;
  // Before publication, readers get a static default record: empty error text, no classes, invalid
  // device.
  return g_loaded.load(std::memory_order_acquire) ? g_record : empty;
}

}  // namespace

AneLoaderRecord load_ane_framework(const std::string& path) {
  AneLoaderRecord record;
  // Preset so that any early return from run_loader reports unavailable.
  record.state = kAneUnavailable;
  try {
    run_loader(path, record);
  } catch (const std::exception& e) {  // a framework that throws is not usable
    // Resets the record, so nothing found before the exception survives.
    record = AneLoaderRecord{};
    record.state = kAneUnavailable;
    set_text(record.load_error, std::string("framework loading failed: ") + e.what());
  }
  if (record.state != kAneAvailable) {
    // On failure, drops any classes that were found, so ane_classes never exposes a partial set.
    record.classes = AneClasses{};
    record.client_available = false;
  }
  return record;
}

int ane_init() {
  std::call_once(g_once, [] {
    // Set first, so ane_state read from another thread while loading reports unavailable rather
    // than not tried.
    g_state.store(kAneUnavailable);
    register_platform_frameworks();
    g_record = load_ane_framework(kAneFrameworkPath);
    // The record is published before the final state is stored. A thread that reads kAneAvailable
    // from g_state therefore also sees g_record through published_record.
    g_loaded.store(true, std::memory_order_release);
    g_state.store(g_record.state);
  });
  // Callers after the first block in call_once until loading finishes, then read the final state.
  return g_state.load();
}

int ane_state() { return g_state.load(); }

const char* ane_load_error() { return published_record().load_error.c_str(); }

const char* ane_last_error() { return t_last_error; }

AneDeviceInfo ane_device_info() { return published_record().device; }

bool ane_client_available() { return published_record().client_available; }

const AneClasses& ane_classes() { return published_record().classes; }

void ane_set_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Writes into the calling thread's own buffer, which is empty until its first error.
  frame::format_error_text(t_last_error, format, args);
  va_end(args);
}

}  // namespace vorn::runtime
