/*
 * Implements _ANEInMemoryModelDescriptor. Its single class method packs MIL text and a weights
 * dictionary into a DescriptorObject. The text must be non-null Data; the weights may be a
 * dictionary, which is copied, or nil, which gives an empty one; anything else answers nil.
 */
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

// +modelWithMILText:weights:optionsPlist: answers nil for a missing text or
// arguments of the wrong kind, as the framework does for unusable input.
std::shared_ptr<Class> make_model_descriptor_class() {
  auto cls = std::make_shared<Class>("_ANEInMemoryModelDescriptor");
  cls->add_class_method("modelWithMILText:weights:optionsPlist:",
                        [](Object& self, const Args& args, Id*) -> Value {
                          // The options argument is never read, so two arguments are enough.
                          if (args.size() < 2) return Value();
                          const auto& text_arg = args[0].storage();
                          const auto* text = std::get_if<foundation::Data>(&text_arg);
                          if (!text || !*text) return Value();
                          const auto& weights_arg = args[1].storage();
                          foundation::Dict weights;
                          if (auto dict = std::get_if<std::shared_ptr<const foundation::Dict>>(&weights_arg)) {
                            weights = **dict;
                          } else if (!args[1].is_nil()) {
                            return Value();
                          }
                          return Value(Class::instantiate<DescriptorObject>(self, *text, std::move(weights)));
                        });
  return cls;
}

}  // namespace vorn::neural_engine
