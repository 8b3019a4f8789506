// The framework's selectors as the bridge sends them, and the one shape of
// call that most of them share: YES with a nil error means success.
#pragma once

#include <string>

#include "platform/foundation/object.h"

namespace vorn::runtime::selectors {

#define VORN_SELECTOR(function, text)                   \
  inline foundation::Sel function() {                   \
    static const foundation::Sel s = foundation::sel(text); \
    return s;                                           \
  }
VORN_SELECTOR(model_with_mil_text, "modelWithMILText:weights:optionsPlist:")
VORN_SELECTOR(in_memory_model_with_descriptor, "inMemoryModelWithDescriptor:")
VORN_SELECTOR(hex_string_identifier, "hexStringIdentifier")
VORN_SELECTOR(compile, "compileWithQoS:options:error:")
VORN_SELECTOR(load, "loadWithQoS:options:error:")
VORN_SELECTOR(unload, "unloadWithQoS:error:")
VORN_SELECTOR(intermediate_buffer_handle, "intermediateBufferHandle")
VORN_SELECTOR(string_id, "string_id")
VORN_SELECTOR(object_with_iosurface, "objectWithIOSurface:")
VORN_SELECTOR(request_with_inputs,
              "requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:")
VORN_SELECTOR(process_request, "processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:")
VORN_SELECTOR(evaluate, "evaluateWithQoS:options:request:error:")
VORN_SELECTOR(shared_connection, "sharedConnection")
VORN_SELECTOR(model_at_url, "modelAtURL:key:")
VORN_SELECTOR(compile_model, "compileModel:options:qos:error:")
VORN_SELECTOR(load_model, "loadModel:options:qos:error:")
VORN_SELECTOR(alloc, "alloc")
VORN_SELECTOR(init_with_iosurface, "initWithIOSurface:startOffset:shouldRetain:")
VORN_SELECTOR(init_request,
              "initWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"
              "sharedEvents:transactionHandle:")
VORN_SELECTOR(map_iosurfaces, "mapIOSurfacesWithModel:request:cacheInference:error:")
VORN_SELECTOR(evaluate_direct, "doEvaluateDirectWithModel:options:request:qos:error:")
VORN_SELECTOR(unmap_iosurfaces, "unmapIOSurfacesWithModel:request:")
VORN_SELECTOR(do_unload_model, "doUnloadModel:options:qos:error:")
#undef VORN_SELECTOR

}  // namespace vorn::runtime::selectors

namespace vorn::runtime {

inline constexpr int kQoS = 21;

// Sends a message whose last argument is an error out-parameter. True when it
// answers YES and leaves the error nil; otherwise *failure is the error's
// description, or "unknown" when there is none.
inline bool send_checked(const foundation::Id& receiver, foundation::Sel selector, const foundation::Args& args,
                         std::string* failure) {
  foundation::Id error;
  bool ok = foundation::send(receiver, selector, args, &error).as_bool();
  if (ok && !error) return true;
  *failure = error ? foundation::error_description(error) : "unknown";
  return false;
}

}  // namespace vorn::runtime
