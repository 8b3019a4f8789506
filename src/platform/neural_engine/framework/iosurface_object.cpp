/*
 * Implements _ANEIOSurfaceObject, a wrapper that owns one retain on a surface. A wrapper comes
 * either from objectWithIOSurface:, which retains at once, or from alloc followed by
 * initWithIOSurface:startOffset:shouldRetain:, which attaches a surface to an empty wrapper
 * exactly once. The destructor releases whatever is held.
 */
#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/framework/classes.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Class;
using foundation::Id;
using foundation::Object;
using foundation::Value;

SurfaceObject::SurfaceObject(std::shared_ptr<const Class> isa, foundation::SurfaceRef surface)
    : Object(std::move(isa)) {
  attach(surface);
}

void SurfaceObject::attach(foundation::SurfaceRef new_surface) {
  // Retaining the new surface before releasing the old one keeps the count above zero when the
  // same surface is attached again.
  if (new_surface) iosurface::retain(new_surface);
  iosurface::release(surface);
  surface = new_surface;
}

SurfaceObject::~SurfaceObject() { iosurface::release(surface); }

std::shared_ptr<Class> make_iosurface_object_class() {
  auto cls = std::make_shared<Class>("_ANEIOSurfaceObject");
  cls->add_class_method("objectWithIOSurface:", [](Object& self, const Args& args, Id*) -> Value {
    if (args.empty()) return Value();
    const auto* surface = std::get_if<foundation::SurfaceRef>(&args[0].storage());
    // Answers nil for a missing or null surface.
    if (!surface || !*surface) return Value();
    return Value(Class::instantiate<SurfaceObject>(self, *surface));
  });
  cls->add_class_method("alloc", [](Object& self, const Args&, Id*) {
    return Value(Class::instantiate<SurfaceObject>(self));
  });
  // The wrapper always holds its own reference, whatever shouldRetain says;
  // views at an offset into a surface are not supported.
  cls->add_instance_method("initWithIOSurface:startOffset:shouldRetain:",
                           [](Object& self, const Args& args, Id*) -> Value {
                             auto& wrapper = static_cast<SurfaceObject&>(self);
                             // A wrapper that already holds a surface answers nil, so init
                             // succeeds at most once per wrapper.
                             if (args.size() < 3 || wrapper.surface) return Value();
                             const auto* surface = std::get_if<foundation::SurfaceRef>(&args[0].storage());
                             // Any start offset other than 0 answers nil.
                             if (!surface || !*surface || args[1].as_int() != 0) return Value();
                             wrapper.attach(*surface);
                             // Init answers the same object it was sent to.
                             return Value(wrapper.shared_from_this());
                           });
  cls->add_instance_method("ioSurface", [](Object& self, const Args&, Id*) {
    return Value(static_cast<SurfaceObject&>(self).surface);
  });
  return cls;
}

}  // namespace vorn::neural_engine
