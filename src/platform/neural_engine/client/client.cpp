// _ANEClient: the shared connection that compiles and loads bundle models,
// maps request surfaces to them and evaluates mapped requests.
#include <algorithm>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/client/client_model.h"
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

namespace {

// Sets *error only when the caller passed somewhere to put it. Returns false, so callers can wrap
// the result straight into a Value.
bool fail(Id* error, std::string description) {
  if (error) *error = foundation::make_error(std::move(description));
  return false;
}

// Null when the argument is missing, is not an object, or is an object of another class.
// request_arg does the same for requests.
std::shared_ptr<ClientModelObject> model_arg(const Args& args, size_t index) {
  if (args.size() <= index) return nullptr;
  const auto* object = std::get_if<Id>(&args[index].storage());
  return object ? std::dynamic_pointer_cast<ClientModelObject>(*object) : nullptr;
}

std::shared_ptr<RequestObject> request_arg(const Args& args, size_t index) {
  if (args.size() <= index) return nullptr;
  const auto* object = std::get_if<Id>(&args[index].storage());
  return object ? std::dynamic_pointer_cast<RequestObject>(*object) : nullptr;
}

// compileModel:options:qos:error: reads and checks the bundle.
Value compile_model(Object&, const Args& args, Id* error) {
  auto model = model_arg(args, 0);
  if (!model) return Value(fail(error, "compileModel: no model given"));
  std::shared_ptr<const espresso::Network> network;
  try {
    // The bundle is read outside the model's mutex, so a slow read does not block other calls on
    // the model. A failed read leaves any earlier compiled network in place.
    network = std::make_shared<const espresso::Network>(espresso::read_bundle(model->path));
  } catch (const std::exception& e) {
    return Value(fail(error, model->path + "/" + e.what()));
  }
  std::lock_guard<std::mutex> lock(model->mutex);
  model->compiled = std::move(network);
  return Value(true);
}

Value load_model(Object&, const Args& args, Id* error) {
  auto model = model_arg(args, 0);
  if (!model) return Value(fail(error, "loadModel: no model given"));
  std::lock_guard<std::mutex> lock(model->mutex);
  if (!model->compiled) return Value(fail(error, "loadModel: " + model->path + " is not compiled"));
  // Loading shares the compiled network rather than copying it. A later compile replaces compiled,
  // but loaded changes only when loadModel is called again.
  model->loaded = model->compiled;
  return Value(true);
}

// The request's surfaces must be one input and one output, each large enough
// for the blob the network reads or writes; empty when they are.
std::string check_surfaces(const espresso::Network& network, const RequestObject& request) {
  // The counts are checked first so that inputs[0] and outputs[0] exist below.
  if (request.inputs.size() != 1 || request.outputs.size() != 1) {
    return "the request has " + std::to_string(request.inputs.size()) + " inputs and " +
           std::to_string(request.outputs.size()) + " outputs; the model has 1 and 1";
  }
  auto too_small = [&](const char* side, foundation::SurfaceRef surface, const std::string& blob) -> std::string {
    // The needed size is the blob's plane layout in bytes. A null surface counts as holding 0
    // bytes.
    const uint64_t needed = espresso::plane_layout(network.blobs.at(blob)).bytes;
    const uint64_t held = surface ? iosurface::alloc_size(surface) : 0;
    if (held >= needed) return {};
    return std::string(side) + " surface holds " + std::to_string(held) + " bytes; blob '" + blob + "' needs " +
           std::to_string(needed);
  };
  std::string problem = too_small("input", request.inputs[0], network.input);
  if (!problem.empty()) return problem;
  return too_small("output", request.outputs[0], network.output);
}

Value map_surfaces(Object&, const Args& args, Id* error) {
  auto model = model_arg(args, 0);
  auto request = request_arg(args, 1);
  if (!model || !request) return Value(fail(error, "mapIOSurfaces: no model or request given"));
  auto network = model->loaded_network();
  if (!network) return Value(fail(error, "mapIOSurfaces: " + model->path + " is not loaded"));
  // Surfaces are checked against the loaded network before the request is recorded, so only
  // requests that fit get mapped.
  std::string problem = check_surfaces(*network, *request);
  if (!problem.empty()) return Value(fail(error, "mapIOSurfaces: " + problem));
  std::lock_guard<std::mutex> lock(model->mutex);
  // Mapping the same request twice keeps a single entry.
  if (!model->is_mapped(request.get())) model->mapped_requests.push_back(request);
  return Value(true);
}

Value unmap_surfaces(Object&, const Args& args, Id*) {
  auto model = model_arg(args, 0);
  auto request = request_arg(args, 1);
  if (!model || !request) return Value();
  std::lock_guard<std::mutex> lock(model->mutex);
  auto& mapped = model->mapped_requests;
  // Removes every entry for this request. Unmapping a request that is not mapped changes nothing.
  mapped.erase(std::remove(mapped.begin(), mapped.end(), Id(request)), mapped.end());
  return Value();
}

// doEvaluateDirectWithModel:options:request:qos:error:
Value evaluate_direct(Object&, const Args& args, Id* error) {
  auto model = model_arg(args, 0);
  // The request is argument 2. The options in argument 1 are ignored.
  auto request = request_arg(args, 2);
  if (!model || !request) return Value(fail(error, "doEvaluateDirect: no model or request given"));
  std::shared_ptr<const espresso::Network> network;
  {
    std::lock_guard<std::mutex> lock(model->mutex);
    network = model->loaded;
    // The mapping is checked under the same lock that reads loaded, so it refers to the network
    // that will actually be used.
    if (network && !model->is_mapped(request.get())) {
      return Value(fail(error, "doEvaluateDirect: the request's surfaces are not mapped to the model"));
    }
  }
  if (!network) return Value(fail(error, "doEvaluateDirect: " + model->path + " is not loaded"));
  // Surfaces are checked again because a compile and load since mapping may have swapped in
  // another network without clearing the mappings.
  std::string problem = check_surfaces(*network, *request);
  if (!problem.empty()) return Value(fail(error, "doEvaluateDirect: " + problem));
  // Runs without the model's mutex, on the network held by the local shared_ptr, so an unload
  // during evaluation does not free it.
  espresso::evaluate_network(*network, static_cast<const uint8_t*>(iosurface::base_address(request->inputs[0])),
                             static_cast<uint8_t*>(iosurface::base_address(request->outputs[0])));
  return Value(true);
}

Value unload_model(Object&, const Args& args, Id*) {
  auto model = model_arg(args, 0);
  if (!model) return Value(false);
  std::lock_guard<std::mutex> lock(model->mutex);
  // Unloading also drops every mapping. compiled stays, so loadModel can run again without
  // recompiling.
  model->loaded.reset();
  model->mapped_requests.clear();
  return Value(true);
}

class ClientObject : public Object {
 public:
  using Object::Object;
};

}  // namespace

std::shared_ptr<Class> make_client_class() {
  auto cls = std::make_shared<Class>("_ANEClient");
  // One connection at a time per class, shared by everyone who holds it. Held
  // weakly, so the class and its connection do not keep each other alive.
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<Object> connection;
  };
  auto shared = std::make_shared<Shared>();
  // Returns the live connection if anyone still holds one, otherwise makes a new one. Once every
  // holder drops it, the next call gets a fresh object.
  cls->add_class_method("sharedConnection", [shared](Object& self, const Args&, Id*) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    Id connection = shared->connection.lock();
    if (!connection) {
      connection = Class::instantiate<ClientObject>(self);
      shared->connection = connection;
    }
    return Value(connection);
  });
  cls->add_instance_method("compileModel:options:qos:error:", compile_model);
  cls->add_instance_method("loadModel:options:qos:error:", load_model);
  cls->add_instance_method("mapIOSurfacesWithModel:request:cacheInference:error:", map_surfaces);
  cls->add_instance_method("unmapIOSurfacesWithModel:request:", unmap_surfaces);
  cls->add_instance_method("doEvaluateDirectWithModel:options:request:qos:error:", evaluate_direct);
  cls->add_instance_method("doUnloadModel:options:qos:error:", unload_model);
  return cls;
}

}  // namespace vorn::neural_engine
