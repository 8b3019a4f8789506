/*
 * Implements framework class tables and a process-wide registry of frameworks by path. A framework
 * is built by its factory on the first open_framework call, cached, and shared by later opens.
 * register_framework swaps the factory and drops the cached framework, so the next open rebuilds
 * it. Holders of the earlier shared_ptr keep their copy. One mutex guards both maps, and the
 * factory runs while it is held.
 */
#include "platform/foundation/framework.h"

#include <mutex>

namespace vorn::foundation {

std::shared_ptr<Class> Framework::class_named(const std::string& name) const {
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

// A class with the same name replaces the one already there.
void Framework::add_class(std::shared_ptr<Class> cls) { classes_[cls->name()] = std::move(cls); }

void Framework::remove_class(const std::string& name) { classes_.erase(name); }

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, FrameworkFactory> factories;
  std::map<std::string, std::shared_ptr<Framework>> opened;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: frameworks are never closed
  return *r;
}
}  // namespace

void register_framework(const std::string& path, FrameworkFactory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.factories[path] = std::move(factory);
  r.opened.erase(path);
}

std::shared_ptr<Framework> open_framework(const std::string& path, std::string* error) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto it = r.opened.find(path); it != r.opened.end()) return it->second;
  auto it = r.factories.find(path);
  // A factory that returns null is treated like a missing path. Nothing is cached, so a later open
  // calls the factory again.
  std::shared_ptr<Framework> framework = it == r.factories.end() ? nullptr : it->second();
  if (!framework) {
    if (error) *error = path + ": cannot open shared object file: No such file or directory";
    return nullptr;
  }
  r.opened[path] = framework;
  return framework;
}

}  // namespace vorn::foundation
