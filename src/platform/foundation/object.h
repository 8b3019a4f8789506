// A small dynamic object model standing in for the Objective-C runtime and
// Foundation: classes looked up by name, messages sent by selector, optional
// messages guarded by a responds-to check, errors carried as objects.
//
// Reference counting is std::shared_ptr: retaining is copying an Id, releasing
// is dropping it. Messaging a null Id returns nil, as in Objective-C; sending a
// selector that the receiver does not implement throws ObjcException (the
// stand-in for an unrecognised-selector exception).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vorn::iosurface {
struct Surface;
}

namespace vorn::foundation {

class Object;
class Class;
class Value;
using Id = std::shared_ptr<Object>;
using Bytes = std::vector<uint8_t>;
using Data = std::shared_ptr<const Bytes>;  // NSData: immutable, shared
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;  // NSDictionary with string keys
using SurfaceRef = iosurface::Surface*;     // a surface reference, retained by its holders

// Interned selector: equal names give the same pointer. sel() registers a name.
class Sel {
 public:
  Sel() = default;
  const std::string& name() const { return *name_; }
  bool operator==(const Sel& other) const { return name_ == other.name_; }
  bool operator!=(const Sel& other) const { return name_ != other.name_; }
  const std::string* key() const { return name_; }

 private:
  friend Sel sel(std::string_view name);
  explicit Sel(const std::string* name) : name_(name) {}
  const std::string* name_ = nullptr;
};
Sel sel(std::string_view name);

struct FileUrl {  // NSURL for a file path
  std::string path;
};

// A message argument or result: nil, a number, a string, data, an array, a
// dictionary, an object or a surface reference.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Data,
                               std::shared_ptr<const Array>, std::shared_ptr<const Dict>, Id,
                               SurfaceRef, FileUrl>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(Data v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::make_shared<const Array>(std::move(v))) {}
  Value(Dict v) : v_(std::make_shared<const Dict>(std::move(v))) {}
  Value(Id v) : v_(std::move(v)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Value(std::shared_ptr<T> v) : v_(Id(std::move(v))) {}
  Value(SurfaceRef v) : v_(v) {}
  Value(FileUrl v) : v_(std::move(v)) {}

  bool is_nil() const;
  // Numbers convert between each other as NSNumber does; other kinds throw.
  bool as_bool() const;
  int64_t as_int() const;
  uint64_t as_uint() const;
  // These return null or empty for nil and throw for another kind.
  const std::string* as_string() const;
  const Data* as_data() const;
  const Array* as_array() const;
  const Dict* as_dict() const;
  Id as_object() const;
  SurfaceRef as_surface() const;
  const FileUrl* as_url() const;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Args = std::vector<Value>;
// A method receives its receiver, its arguments and an optional error
// out-parameter (null when the caller passes none).
using Method = std::function<Value(Object& self, const Args& args, Id* error)>;

class ObjcException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(std::shared_ptr<const Class> isa) : isa_(std::move(isa)) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const std::shared_ptr<const Class>& isa() const { return isa_; }
  virtual bool responds_to(Sel selector) const;
  virtual Value send(Sel selector, const Args& args, Id* error);

 private:
  std::shared_ptr<const Class> isa_;
};

// A class is an object whose messages are the class methods; it also holds
// the table of instance methods that objects created from it answer.
class Class final : public Object {
 public:
  explicit Class(std::string name);
  const std::string& name() const { return name_; }

  bool responds_to(Sel selector) const override;
  Value send(Sel selector, const Args& args, Id* error) override;
  bool instances_respond_to(Sel selector) const;
  const Method* instance_method(Sel selector) const;

  // Building a class (before it is published in a framework).
  void add_class_method(std::string_view selector, Method method);
  void add_instance_method(std::string_view selector, Method method);
  void remove_class_method(std::string_view selector);
  void remove_instance_method(std::string_view selector);
  // A copy with the same methods, for building variants of a framework.
  std::shared_ptr<Class> clone(std::string name = {}) const;

  // Objects of C++ type T created by a class method: isa is the receiving
  // class, so an instance of a variant class answers the variant's methods.
  template <class T, class... A>
  static std::shared_ptr<T> instantiate(Object& receiving_class, A&&... args) {
    auto& cls = static_cast<Class&>(receiving_class);
    return std::make_shared<T>(std::static_pointer_cast<const Class>(cls.shared_from_this()),
                               std::forward<A>(args)...);
  }

 private:
  std::string name_;
  std::unordered_map<const std::string*, Method> class_methods_;
  std::unordered_map<const std::string*, Method> instance_methods_;
};

// Message sending with Objective-C's nil rule.
Value send(const Id& receiver, Sel selector, const Args& args = {}, Id* error = nullptr);
bool responds_to(const Id& receiver, Sel selector);
// valueForKey: (key-value coding); nil when the receiver is nil.
Value value_for_key(const Id& receiver, std::string_view key);

// NSError.
Id make_error(std::string description, int64_t code = 1);
// localizedDescription of an error object; empty for nil.
std::string error_description(const Id& error);

}  // namespace vorn::foundation
