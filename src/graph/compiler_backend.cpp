// The name a backend goes by when it gives none: its class name without the
// namespace, so that no group is ever pictured under another backend's name.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "graph/compiler_backend.h"

namespace libvorn::graph {

std::string CompilerBackend::name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string full = status == 0 && demangled ? demangled.get() : mangled;
  const size_t colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace libvorn::graph
