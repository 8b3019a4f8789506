/*
 * Defines the "_ANERequest" class. A request can be built in one step by the class method, or in
 * two steps by alloc followed by the init method. Both turn two pairs of parallel lists (surface
 * wrappers and their indices) into ordered input and output surface lists. place_surfaces does the
 * checking and placement, and every wrapper it accepts is also appended to the request's wrappers
 * list. A rejected call returns an empty Value, and the init path first clears whatever was partly
 * placed.
 */
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::SurfaceRef;
using foundation::Value;

namespace {
// Places each wrapper's surface at the position its index names. False when
// the lists are missing, differ in length, hold something other than surface
// wrappers, or the indices are not a permutation of 0..n-1.
bool place_surfaces(const Value& objects_arg, const Value& indices_arg, std::vector<SurfaceRef>* placed,
                    std::vector<Id>* wrappers) {
  const auto* objects_ptr = std::get_if<std::shared_ptr<const foundation::Array>>(&objects_arg.storage());
  const auto* indices_ptr = std::get_if<std::shared_ptr<const foundation::Array>>(&indices_arg.storage());
  if (!objects_ptr || !indices_ptr) return false;
  const foundation::Array& objects = **objects_ptr;
  const foundation::Array& indices = **indices_ptr;
  if (objects.size() != indices.size()) return false;
  // Every slot starts null, and a null slot means "not yet filled"; the duplicate check below
  // depends on this. For example, indices [1, 0] put objects[0] in slot 1 and objects[1] in slot
  // 0.
  placed->assign(objects.size(), nullptr);
  for (size_t k = 0; k < objects.size(); ++k) {
    const auto* object = std::get_if<Id>(&objects[k].storage());
    // dynamic_pointer_cast gives null for an object that is not a SurfaceObject, so such an entry
    // is rejected together with entries that are not objects at all.
    auto wrapper = object ? std::dynamic_pointer_cast<SurfaceObject>(*object) : nullptr;
    const auto& index_value = indices[k].storage();
    // Only integer index values pass this check, so a floating-point index is refused before
    // as_int can convert it.
    if (!wrapper || !(std::holds_alternative<int64_t>(index_value) ||
                      std::holds_alternative<uint64_t>(index_value))) {
      return false;
    }
    int64_t index = indices[k].as_int();
    // The lists have equal length, each slot can be filled at most once, and each index must be in
    // range, so n accepted entries fill all n slots. With indices [0, 0], the second entry finds
    // slot 0 taken and fails.
    if (index < 0 || size_t(index) >= placed->size() || (*placed)[size_t(index)]) return false;
    (*placed)[size_t(index)] = wrapper->surface;
    // The inputs call and the outputs call share this list, so on success it holds the input
    // wrappers first and then the output wrappers.
    wrappers->push_back(wrapper);
  }
  return true;
}

// Entries of an array argument; 0 for anything else.
size_t list_length(const Value& value) {
  const auto* array = std::get_if<std::shared_ptr<const foundation::Array>>(&value.storage());
  return array ? (*array)->size() : 0;
}
}  // namespace

std::shared_ptr<Class> make_request_class() {
  auto cls = std::make_shared<Class>("_ANERequest");
  cls->add_class_method(
      "requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:",
      [](Object& self, const Args& args, Id*) -> Value {
        // Only args 0 to 3 are read: inputs, input indices, outputs and output indices. The
        // remaining selector arguments are accepted but not used.
        if (args.size() < 4) return Value();
        auto request = Class::instantiate<RequestObject>(self);
        // list_length counts 0 for a non-array argument; that argument then fails in
        // place_surfaces anyway.
        request->wrappers.reserve(list_length(args[0]) + list_length(args[2]));
        if (!place_surfaces(args[0], args[1], &request->inputs, &request->wrappers) ||
            !place_surfaces(args[2], args[3], &request->outputs, &request->wrappers)) {
          return Value();
        }
        return Value(request);
      });
  cls->add_class_method("alloc", [](Object& self, const Args&, Id*) {
    return Value(Class::instantiate<RequestObject>(self));
  });
  cls->add_instance_method(
      "initWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:sharedEvents:"
      "transactionHandle:",
      [](Object& self, const Args& args, Id*) -> Value {
        auto& request = static_cast<RequestObject&>(self);
        // A non-empty wrappers list means the object was already initialised, so a second init is
        // refused and the first one's state is left untouched.
        if (args.size() < 4 || !request.wrappers.empty()) return Value();
        if (!place_surfaces(args[0], args[1], &request.inputs, &request.wrappers) ||
            !place_surfaces(args[2], args[3], &request.outputs, &request.wrappers)) {
          // The inputs may have been placed before the outputs failed, so all three lists are
          // reset, leaving the object as alloc returned it.
          request.inputs.clear();
          request.outputs.clear();
          request.wrappers.clear();
          return Value();
        }
        // On success init returns the receiver itself rather than a new object.
        return Value(request.shared_from_this());
      });
  return cls;
}

}  // namespace vorn::neural_engine
