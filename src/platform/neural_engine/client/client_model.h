// The client connection's model: a compiled-model bundle on disk, compiled
// and loaded through the shared client, with the surfaces of requests mapped
// to it before they are evaluated.
#pragma once

#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "platform/foundation/object.h"
#include "platform/neural_engine/espresso/network.h"

namespace vorn::neural_engine {

class ClientModelObject : public foundation::Object {
 public:
  ClientModelObject(std::shared_ptr<const foundation::Class> isa, std::string path, std::string key)
      : Object(std::move(isa)), path(std::move(path)), key(std::move(key)) {}
  const std::string path;  // the bundle directory
  const std::string key;

  std::mutex mutex;  // guards everything below
  std::shared_ptr<const espresso::Network> compiled;
  std::shared_ptr<const espresso::Network> loaded;
  std::vector<foundation::Id> mapped_requests;  // held until unmapped or unloaded

  bool is_mapped(const foundation::Object* request) const {
    for (const auto& mapped : mapped_requests) {
      if (mapped.get() == request) return true;
    }
    return false;
  }

  std::shared_ptr<const espresso::Network> loaded_network() {
    std::lock_guard<std::mutex> lock(mutex);
    return loaded;
  }
};

// The "modelAttributes" value of a loaded network: the strides of its live
// input and output in the form the bridge reads them.
foundation::Value model_attributes(const espresso::Network& network);

}  // namespace vorn::neural_engine
