// A loadable framework: a table of classes by name. Frameworks are opened by
// path through a registry that stands in for dlopen; what is registered under
// a path is built on first open and then shared for the life of the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/object.h"

namespace vorn::foundation {

class Framework {
 public:
  // The class of that name, or null (objc_getClass returning Nil).
  std::shared_ptr<Class> class_named(const std::string& name) const;
  void add_class(std::shared_ptr<Class> cls);
  void remove_class(const std::string& name);
  // Replaces a class by a variant built from a copy of it.
  void replace_class(std::shared_ptr<Class> cls) { add_class(std::move(cls)); }
  // A shallow copy sharing the class objects, for building variants.
  std::shared_ptr<Framework> clone() const { return std::make_shared<Framework>(*this); }

 private:
  std::map<std::string, std::shared_ptr<Class>> classes_;
};

using FrameworkFactory = std::function<std::shared_ptr<Framework>()>;

// Makes a framework openable under a path (replacing what was there).
void register_framework(const std::string& path, FrameworkFactory factory);
// Opens the framework at a path. On failure returns null and sets *error to a
// dlerror-like text: "<path>: cannot open shared object file: No such file or directory".
std::shared_ptr<Framework> open_framework(const std::string& path, std::string* error);

}  // namespace vorn::foundation
