/*
 * Implements _ANEInMemoryModel. A descriptor becomes a model with fresh ModelState; compile writes
 * the compiled program into the model's private directory; load reads that file back and swaps it
 * into the state under its mutex; evaluation runs a request on a snapshot of whatever is loaded.
 * The model object, its inner model and that inner model's program share the one ModelState, so a
 * later load or unload is seen by all three. Load reads only what is on disk, so it fails until a
 * compile has left a program file there.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/foundation/temporary_directory.h"

#include "platform/neural_engine/framework/classes.h"
#include "platform/neural_engine/framework/model_files.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

namespace {

// Instance of _ANEInMemoryModel. `state` is shared with `inner_model`, which is the object that
// valueForKey: "model" answers.
class ModelObject : public Object {
 public:
  ModelObject(std::shared_ptr<const Class> isa, std::shared_ptr<ModelState> state, Id inner_model)
      : Object(std::move(isa)), state(std::move(state)), inner_model(std::move(inner_model)) {}
  const std::shared_ptr<ModelState> state;
  const Id inner_model;
};

// Unchecked cast, so it assumes `self` is a ModelObject, as the instances made by
// inMemoryModelWithDescriptor: are.
ModelState& state_of(Object& self) { return *static_cast<ModelObject&>(self).state; }

// Sets *error only when the caller passed a place for it, and returns false so that methods can
// return its result directly.
bool fail(Id* error, std::string description) {
  if (error) *error = foundation::make_error(std::move(description));
  return false;
}

// Compiles the descriptor's text and leaves model.hwx in the model directory.
bool compile_model(ModelState& state, Id* error) {
  std::string message;
  // With create set, the first compile makes the model directory; later compiles reuse it.
  foundation::FileDescriptor directory = open_model_directory(state.identifier, true, &message);
  if (!directory) return fail(error, "model directory " + state.directory + ": " + message);
  std::string text(state.mil_text->begin(), state.mil_text->end());
  CompileResult result;
  // Compile errors are turned into the error object here instead of escaping through message
  // dispatch.
  try {
    result = state.engine.compile(text, model_weight_resolver(state.weights, state.identifier));
  } catch (const std::exception& e) {
    return fail(error, e.what());  // a CompileError reads "model.mil:L:C: ..."
  }
  // Writes through the directory descriptor opened above; state.directory serves only to build
  // messages.
  if (!foundation::replace_file(directory.get(), kProgramFileName, result.program_file.data(),
                                result.program_file.size(), &message)) {
    return fail(error, state.directory + ": " + message);
  }
  return true;
}

// Loads the model directory's program file: a file replaced on disk is what
// runs after the next load.
bool load_model(ModelState& state, Id* error) {
  const std::string missing = "no compiled program (.hwx) in " + state.directory;
  struct stat st {};
  const int parent = foundation::temporary_directory_fd();
  // An identifier with no entry in the temporary directory means the model was never compiled, so
  // it reports "missing". When the temporary directory is unavailable, open_model_directory
  // reports the reason instead.
  if (parent >= 0 && fstatat(parent, state.identifier.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, missing);
  std::string message;
  foundation::FileDescriptor directory = open_model_directory(state.identifier, false, &message);
  if (!directory) return fail(error, "model directory " + state.directory + ": " + message);
  const std::string path = state.directory + "/" + kProgramFileName;
  // A missing program file gives the same "no compiled program" message rather than a read error.
  if (fstatat(directory.get(), kProgramFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, missing);
  std::vector<uint8_t> bytes;
  // Reads at most largest_program_file() bytes.
  if (!foundation::read_regular_file(directory.get(), kProgramFileName, largest_program_file(), &bytes, &message))
    return fail(error, state.directory + ": " + message);
  std::shared_ptr<const LoadedProgram> program;
  // The loader may return null with a message or throw; both paths end in the one error prefixed
  // by the file path.
  try {
    program = state.engine.load(bytes, &message);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!program) return fail(error, path + ": " + message);
  // The swap happens only after a successful load, so a failed load leaves the previously loaded
  // program in place.
  std::lock_guard<std::mutex> lock(state.mutex);
  state.loaded = std::move(program);
  return true;
}

}  // namespace

std::shared_ptr<Class> make_in_memory_model_class(EngineEntry engine) {
  auto cls = std::make_shared<Class>("_ANEInMemoryModel");
  cls->add_class_method("inMemoryModelWithDescriptor:",
                        [engine](Object& self, const Args& args, Id*) -> Value {
                          // Answers nil for a missing argument or one that is not a
                          // DescriptorObject.
                          if (args.empty()) return Value();
                          const auto* object = std::get_if<Id>(&args[0].storage());
                          auto descriptor = object ? std::dynamic_pointer_cast<DescriptorObject>(*object) : nullptr;
                          if (!descriptor) return Value();
                          auto state = std::make_shared<ModelState>();
                          state->mil_text = descriptor->mil_text;
                          state->weights = descriptor->weights;
                          state->engine = engine;
                          // Also sets string_id, which is positive and non-zero.
                          state->identifier = new_model_identifier(&state->string_id);
                          state->directory = foundation::temporary_directory() + state->identifier;
                          // The inner model shares this state, so it runs whatever this model
                          // loads.
                          Id inner = make_loaded_model(state);
                          return Value(Class::instantiate<ModelObject>(self, state, inner));
                        });
  cls->add_instance_method("hexStringIdentifier", [](Object& self, const Args&, Id*) {
    return Value(state_of(self).identifier);
  });
  cls->add_instance_method("compileWithQoS:options:error:", [](Object& self, const Args&, Id* error) {
    return Value(compile_model(state_of(self), error));
  });
  cls->add_instance_method("loadWithQoS:options:error:", [](Object& self, const Args&, Id* error) {
    return Value(load_model(state_of(self), error));
  });
  cls->add_instance_method("unloadWithQoS:error:", [](Object& self, const Args&, Id*) {
    ModelState& state = state_of(self);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.loaded.reset();  // evaluations in flight keep their snapshot
    return Value(true);
  });
  cls->add_instance_method("intermediateBufferHandle", [](Object& self, const Args&, Id*) {
    ModelState& state = state_of(self);
    auto loaded = state.snapshot();
    // Stands for the device buffer that holds spilled intermediates.
    return Value(uint64_t(loaded && loaded->spills() ? uint64_t(state.string_id) : 0));
  });
  cls->add_instance_method("valueForKey:", [](Object& self, const Args& args, Id*) -> Value {
    const std::string* key = args.empty() ? nullptr : args[0].as_string();
    // Any other key answers nil.
    if (key && *key == "model") return Value(static_cast<ModelObject&>(self).inner_model);
    if (key && *key == "hexStringIdentifier") return Value(state_of(self).identifier);
    return Value();
  });
  cls->add_instance_method("evaluateWithQoS:options:request:error:",
                           [](Object& self, const Args& args, Id* error) {
                             // The request is the third argument; with fewer than three arguments
                             // the call fails and sets the error.
                             if (args.size() < 3) return Value(fail(error, "no request given"));
                             return Value(evaluate_request(state_of(self), args[2], error));
                           });
  return cls;
}

}  // namespace vorn::neural_engine
