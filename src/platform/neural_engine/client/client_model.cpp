/*
 * Builds the _ANEModel class. modelAtURL:key: makes a ClientModelObject from a file URL's path and
 * an optional key. valueForKey: answers "modelAttributes" with a description of the loaded network
 * and "key" with the stored key. model_attributes nests one status entry holding one-element input
 * and output lists. Each tensor gives its name, its strides from plane_layout and its n, k, h and
 * w sizes.
 */
#include "platform/neural_engine/client/client_model.h"

#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Array;
using foundation::Class;
using foundation::Dict;
using foundation::Id;
using foundation::Object;
using foundation::Value;

namespace {
Value live_tensor(const std::string& name, const espresso::BlobShape& shape) {
  const espresso::PlaneLayout layout = espresso::plane_layout(shape);
  return Value(Dict{{"name", Value(name)},
                    {"batchStride", Value(layout.batch_stride)},
                    {"planeStride", Value(layout.plane_stride)},
                    {"batches", Value(shape.n)},
                    {"channels", Value(shape.k)},
                    {"height", Value(shape.h)},
                    {"width", Value(shape.w)}});
}
}  // namespace

Value model_attributes(const espresso::Network& network) {
  Dict status{{"liveInputList", Value(Array{live_tensor(network.input, network.blobs.at(network.input))})},
              {"liveOutputList", Value(Array{live_tensor(network.output, network.blobs.at(network.output))})}};
  return Value(Dict{{"networkStatusList", Value(Array{Value(std::move(status))})}});
}

std::shared_ptr<Class> make_client_model_class() {
  auto cls = std::make_shared<Class>("_ANEModel");
  cls->add_class_method("modelAtURL:key:", [](Object& self, const Args& args, Id*) -> Value {
    const foundation::FileUrl* url = args.size() >= 2 ? args[0].as_url() : nullptr;
    const std::string* key = args.size() >= 2 ? args[1].as_string() : nullptr;
    // Fewer than two arguments, a non-URL first argument or an empty path gives a nil value. A
    // missing key becomes an empty string.
    if (!url || url->path.empty()) return Value();
    return Value(Class::instantiate<ClientModelObject>(self, url->path, key ? *key : std::string()));
  });
  cls->add_instance_method("valueForKey:", [](Object& self, const Args& args, Id*) -> Value {
    const std::string* key = args.empty() ? nullptr : args[0].as_string();
    auto& model = static_cast<ClientModelObject&>(self);
    if (key && *key == "modelAttributes") {
      auto network = model.loaded_network();
      // Before loading, or after unloading, modelAttributes is nil.
      return network ? model_attributes(*network) : Value();
    }
    if (key && *key == "key") return Value(model.key);
    return Value();
  });
  return cls;
}

}  // namespace vorn::neural_engine
