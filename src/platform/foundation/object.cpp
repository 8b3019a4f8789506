/*
 * Provides Objective-C-style messaging. Selectors are interned strings. Values are a variant whose
 * typed accessors treat nil as null or zero and throw ObjcException on any other wrong kind. Each
 * Class holds class-method and instance-method tables keyed by selector. An Object dispatches
 * through its isa's instance table, while a Class dispatches through its own class table. The free
 * send returns nil for a null receiver, and make_error builds error objects that answer
 * localizedDescription and code.
 */
#include "platform/foundation/object.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace vorn::foundation {

// Interning gives equal names the same pointer, so selectors compare by address. The mutex makes
// concurrent calls consistent, and names are never removed.
Sel sel(std::string_view name) {
  static std::mutex mutex;
  static std::unordered_set<std::string> names;  // node-based: element addresses are stable
  std::lock_guard<std::mutex> lock(mutex);
  auto it = names.emplace(name).first;
  return Sel(&*it);
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted) {
  throw ObjcException(std::string("value is not ") + wanted);
}
// bool, signed, unsigned and double all convert with a plain cast: 2.9 read as an int gives 2, and
// -1 read as uint64 wraps to 2^64-1. Nil reads as 0.
template <class T>
T number(const Value::Storage& v, const char* wanted) {
  if (auto p = std::get_if<bool>(&v)) return T(*p);
  if (auto p = std::get_if<int64_t>(&v)) return T(*p);
  if (auto p = std::get_if<uint64_t>(&v)) return T(*p);
  if (auto p = std::get_if<double>(&v)) return T(*p);
  if (std::holds_alternative<std::monostate>(v)) return T(0);
  wrong_kind(wanted);
}
template <class T, class R>
const R* pointer_to(const Value::Storage& v, const char* wanted) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (auto p = std::get_if<T>(&v)) return &**p;
  wrong_kind(wanted);
}
}  // namespace

bool Value::is_nil() const { return std::holds_alternative<std::monostate>(v_); }
// The Value goes through int64 first, so a double of 0.5 truncates to 0 and reads as false.
bool Value::as_bool() const { return number<int64_t>(v_, "a number") != 0; }
int64_t Value::as_int() const { return number<int64_t>(v_, "a number"); }
uint64_t Value::as_uint() const { return number<uint64_t>(v_, "a number"); }
const std::string* Value::as_string() const {
  if (is_nil()) return nullptr;
  if (auto p = std::get_if<std::string>(&v_)) return p;
  wrong_kind("a string");
}
const Data* Value::as_data() const {
  if (is_nil()) return nullptr;
  if (auto p = std::get_if<Data>(&v_)) return p;
  wrong_kind("data");
}
const Array* Value::as_array() const {
  return pointer_to<std::shared_ptr<const Array>, Array>(v_, "an array");
}
const Dict* Value::as_dict() const {
  return pointer_to<std::shared_ptr<const Dict>, Dict>(v_, "a dictionary");
}
Id Value::as_object() const {
  if (is_nil()) return nullptr;
  if (auto p = std::get_if<Id>(&v_)) return *p;
  wrong_kind("an object");
}
SurfaceRef Value::as_surface() const {
  if (is_nil()) return nullptr;
  if (auto p = std::get_if<SurfaceRef>(&v_)) return *p;
  wrong_kind("a surface");
}
const FileUrl* Value::as_url() const {
  if (is_nil()) return nullptr;
  if (auto p = std::get_if<FileUrl>(&v_)) return p;
  wrong_kind("a URL");
}

bool Object::responds_to(Sel selector) const { return isa_ && isa_->instances_respond_to(selector); }

// The "-[Class selector]" message uses "?" when the object has no isa.
Value Object::send(Sel selector, const Args& args, Id* error) {
  const Method* method = isa_ ? isa_->instance_method(selector) : nullptr;
  if (!method) {
    throw ObjcException("-[" + (isa_ ? isa_->name() : std::string("?")) + " " + selector.name() +
                        "]: unrecognized selector sent to instance");
  }
  return (*method)(*this, args, error);
}

// A Class has a null isa, so its own send and responds_to look only at its class-method table.
Class::Class(std::string name) : Object(nullptr), name_(std::move(name)) {}

bool Class::responds_to(Sel selector) const { return class_methods_.count(selector.key()) != 0; }

Value Class::send(Sel selector, const Args& args, Id* error) {
  auto it = class_methods_.find(selector.key());
  if (it == class_methods_.end()) {
    throw ObjcException("+[" + name_ + " " + selector.name() + "]: unrecognized selector sent to class");
  }
  return it->second(*this, args, error);
}

bool Class::instances_respond_to(Sel selector) const {
  return instance_methods_.count(selector.key()) != 0;
}

const Method* Class::instance_method(Sel selector) const {
  auto it = instance_methods_.find(selector.key());
  return it == instance_methods_.end() ? nullptr : &it->second;
}

void Class::add_class_method(std::string_view selector, Method method) {
  class_methods_[sel(selector).key()] = std::move(method);
}
void Class::add_instance_method(std::string_view selector, Method method) {
  instance_methods_[sel(selector).key()] = std::move(method);
}
void Class::remove_class_method(std::string_view selector) { class_methods_.erase(sel(selector).key()); }
void Class::remove_instance_method(std::string_view selector) {
  instance_methods_.erase(sel(selector).key());
}

// An empty name keeps the original's name. The method tables are copied, so later changes to the
// clone leave the original untouched.
std::shared_ptr<Class> Class::clone(std::string name) const {
  auto copy = std::make_shared<Class>(name.empty() ? name_ : std::move(name));
  copy->class_methods_ = class_methods_;
  copy->instance_methods_ = instance_methods_;
  return copy;
}

Value send(const Id& receiver, Sel selector, const Args& args, Id* error) {
  // Messaging nil gives a nil Value rather than throwing.
  if (!receiver) return Value();
  return receiver->send(selector, args, error);
}

bool responds_to(const Id& receiver, Sel selector) {
  return receiver && receiver->responds_to(selector);
}

Value value_for_key(const Id& receiver, std::string_view key) {
  static const Sel value_for_key_sel = sel("valueForKey:");
  return send(receiver, value_for_key_sel, {Value(std::string(key))});
}

namespace {
class ErrorObject : public Object {
 public:
  ErrorObject(std::shared_ptr<const Class> isa, std::string description, int64_t code)
      : Object(std::move(isa)), description(std::move(description)), code(code) {}
  std::string description;
  int64_t code;
};

std::shared_ptr<const Class> error_class() {
  // The static initialiser builds the class once, even if several threads call this at the same
  // time.
  static const std::shared_ptr<const Class> cls = [] {
    auto c = std::make_shared<Class>("NSError");
    c->add_instance_method("localizedDescription", [](Object& self, const Args&, Id*) {
      return Value(static_cast<ErrorObject&>(self).description);
    });
    c->add_instance_method("code", [](Object& self, const Args&, Id*) {
      return Value(static_cast<ErrorObject&>(self).code);
    });
    return c;
  }();
  return cls;
}

}  // namespace

Id make_error(std::string description, int64_t code) {
  return std::make_shared<ErrorObject>(error_class(), std::move(description), code);
}

// A nil error or a nil description gives empty text. A description of another kind throws from
// as_string.
std::string error_description(const Id& error) {
  static const Sel description = sel("localizedDescription");
  if (!error) return {};
  Value result = send(error, description);  // keeps the text alive while it is copied
  const std::string* text = result.as_string();
  return text ? *text : std::string();
}

}  // namespace vorn::foundation
