#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

SurfaceObject::SurfaceObject(std::shared_ptr<const Class> isa, foundation::SurfaceRef surface)
    : Object(std::move(isa)), surface(surface) {
  iosurface::retain(surface);
}

SurfaceObject::~SurfaceObject() { iosurface::release(surface); }

std::shared_ptr<Class> make_iosurface_object_class() {
  auto cls = std::make_shared<Class>("_ANEIOSurfaceObject");
  cls->add_class_method("objectWithIOSurface:", [](Object& self, const Args& args, Id*) -> Value {
    if (args.empty()) return Value();
    const auto* surface = std::get_if<foundation::SurfaceRef>(&args[0].storage());
    if (!surface || !*surface) return Value();
    return Value(Class::instantiate<SurfaceObject>(self, *surface));
  });
  cls->add_instance_method("ioSurface", [](Object& self, const Args&, Id*) {
    return Value(static_cast<SurfaceObject&>(self).surface);
  });
  return cls;
}

}  // namespace vorn::neural_engine
