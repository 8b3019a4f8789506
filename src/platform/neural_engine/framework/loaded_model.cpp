/*
 * Provides the inner model (_ANEModel) and its program (_ANEProgramForEvaluation) that an
 * in-memory model exposes, together with evaluate_request, which both the model's evaluate method
 * and the program's processRequest use. processRequest runs only when its model argument shares
 * the program's state and the string id matches. Each evaluation works on a snapshot of the loaded
 * program, so an unload during evaluation does not take the program away from a running request.
 */
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

namespace {

// Both objects refer to the model's shared state, so they run whatever the
// model has loaded last, also after an unload and reload.
class ProgramObject : public Object {
 public:
  ProgramObject(std::shared_ptr<const Class> isa, std::shared_ptr<ModelState> state)
      : Object(std::move(isa)), state(std::move(state)) {}
  const std::shared_ptr<ModelState> state;
};

class LoadedModelObject : public Object {
 public:
  LoadedModelObject(std::shared_ptr<const Class> isa, std::shared_ptr<ModelState> state, Id program)
      : Object(std::move(isa)), state(std::move(state)), program(std::move(program)) {}
  const std::shared_ptr<ModelState> state;
  const Id program;
};

bool fail(Id* error, std::string description) {
  if (error) *error = foundation::make_error(std::move(description));
  return false;
}

// processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:
Value process_request(Object& self, const Args& args, Id* error) {
  ModelState& state = *static_cast<ProgramObject&>(self).state;
  // The arguments used are the request (0), the model (1) and modelStringID (4); any call with
  // fewer than five arguments fails.
  if (args.size() < 5) return Value(fail(error, "processRequest: missing arguments"));
  const auto* model = std::get_if<Id>(&args[1].storage());
  auto inner = model ? std::dynamic_pointer_cast<LoadedModelObject>(*model) : nullptr;
  // Identity is judged by the shared state, so an inner model belonging to a different in-memory
  // model is refused.
  if (!inner || inner->state.get() != &state) {
    return Value(fail(error, "processRequest: the model is not the one this program belongs to"));
  }
  // Example: a program whose state has string_id 7 refuses a call passing 8, and the message names
  // both numbers.
  if (args[4].as_int() != state.string_id) {
    return Value(fail(error, "processRequest: model string id " + std::to_string(args[4].as_int()) +
                                 " does not match " + std::to_string(state.string_id)));
  }
  return Value(evaluate_request(state, args[0], error));
}

std::shared_ptr<const Class> program_class() {
  // The class is built once, on first use, and every program object shares it.
  static const std::shared_ptr<const Class> cls = [] {
    auto c = std::make_shared<Class>("_ANEProgramForEvaluation");
    c->add_instance_method("processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:",
                           process_request);
    return c;
  }();
  return cls;
}

std::shared_ptr<const Class> loaded_model_class() {
  // Built once, like the program class; valueForKey: answers only "program" and nil for any other
  // key.
  static const std::shared_ptr<const Class> cls = [] {
    auto c = std::make_shared<Class>("_ANEModel");
    c->add_instance_method("valueForKey:", [](Object& self, const Args& args, Id*) -> Value {
      const std::string* key = args.empty() ? nullptr : args[0].as_string();
      if (key && *key == "program") return Value(static_cast<LoadedModelObject&>(self).program);
      return Value();
    });
    c->add_instance_method("string_id", [](Object& self, const Args&, Id*) {
      return Value(static_cast<LoadedModelObject&>(self).state->string_id);
    });
    return c;
  }();
  return cls;
}

}  // namespace

Id make_loaded_model(std::shared_ptr<ModelState> state) {
  // The program is made first so that the inner model can hold it; both point to the same state,
  // which holds neither of them.
  auto program = std::make_shared<ProgramObject>(program_class(), state);
  return std::make_shared<LoadedModelObject>(loaded_model_class(), std::move(state), std::move(program));
}

bool evaluate_request(ModelState& state, const Value& request_arg, Id* error) {
  const auto* object = std::get_if<Id>(&request_arg.storage());
  auto request = object ? std::dynamic_pointer_cast<RequestObject>(*object) : nullptr;
  if (!request) return fail(error, "no request given");
  // The snapshot keeps the program alive for this evaluation even if an unload resets state.loaded
  // meanwhile.
  auto loaded = state.snapshot();
  if (!loaded) return fail(error, "the model is not loaded");
  std::string message;
  try {
    // A false return and a thrown exception both become the error; an empty message becomes
    // "evaluation failed".
    if (loaded->evaluate(request->inputs, request->outputs, &message)) return true;
  } catch (const std::exception& e) {
    message = e.what();
  }
  return fail(error, message.empty() ? "evaluation failed" : message);
}

}  // namespace vorn::neural_engine
