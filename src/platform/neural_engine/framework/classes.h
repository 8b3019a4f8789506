// Builders of the engine's framework classes, one per file, and the object
// types their messages exchange.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/neural_engine/engine.h"

namespace vorn::neural_engine {

// The engine entry points the classes call. make_framework() uses the real
// compiler and loader; tests may put other functions in their place.
struct EngineEntry {
  std::function<CompileResult(const std::string& mil_text, const WeightResolver& weights)> compile;
  std::function<std::shared_ptr<const LoadedProgram>(const std::vector<uint8_t>& program_file,
                                                     std::string* error)>
      load;
};

std::shared_ptr<foundation::Class> make_device_info_class();
std::shared_ptr<foundation::Class> make_model_descriptor_class();
std::shared_ptr<foundation::Class> make_in_memory_model_class(EngineEntry engine);
std::shared_ptr<foundation::Class> make_iosurface_object_class();
std::shared_ptr<foundation::Class> make_request_class();
std::shared_ptr<foundation::Class> make_client_class();
std::shared_ptr<foundation::Class> make_client_model_class();

// _ANEInMemoryModelDescriptor instance: the MIL text and the weights dictionary.
class DescriptorObject : public foundation::Object {
 public:
  DescriptorObject(std::shared_ptr<const foundation::Class> isa, foundation::Data mil_text,
                   foundation::Dict weights)
      : Object(std::move(isa)), mil_text(std::move(mil_text)), weights(std::move(weights)) {}
  const foundation::Data mil_text;
  const foundation::Dict weights;
};

// _ANEIOSurfaceObject instance: holds one reference on its surface. One made
// by alloc has none until initWithIOSurface:startOffset:shouldRetain:.
class SurfaceObject : public foundation::Object {
 public:
  SurfaceObject(std::shared_ptr<const foundation::Class> isa, foundation::SurfaceRef surface = nullptr);
  ~SurfaceObject() override;
  void attach(foundation::SurfaceRef surface);
  foundation::SurfaceRef surface = nullptr;
};

// _ANERequest instance: surfaces already placed at the positions their
// indices name, with the wrappers kept alive for the request's lifetime.
class RequestObject : public foundation::Object {
 public:
  RequestObject(std::shared_ptr<const foundation::Class> isa) : Object(std::move(isa)) {}
  std::vector<foundation::SurfaceRef> inputs;
  std::vector<foundation::SurfaceRef> outputs;
  std::vector<foundation::Id> wrappers;
};

// What an in-memory model, its inner model and its program object share:
// where the model lives on disk and the program currently loaded.
struct ModelState {
  foundation::Data mil_text;
  foundation::Dict weights;
  std::string identifier;  // hexStringIdentifier
  std::string directory;   // temporary_directory() + identifier
  int64_t string_id = 0;
  EngineEntry engine;

  std::mutex mutex;  // guards loaded; evaluations run on a snapshot
  std::shared_ptr<const LoadedProgram> loaded;

  std::shared_ptr<const LoadedProgram> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return loaded;
  }
};

// The inner model object (valueForKey: "model") of an in-memory model; it
// answers valueForKey: "program" and string_id.
foundation::Id make_loaded_model(std::shared_ptr<ModelState> state);

// Runs a request on the state's loaded program; false with *error set on failure.
bool evaluate_request(ModelState& state, const foundation::Value& request, foundation::Id* error);

}  // namespace vorn::neural_engine
