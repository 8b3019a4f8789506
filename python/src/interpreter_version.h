// The import-time check that the running interpreter is the one the module was
// built for: a module built for 3.11 must not load into 3.12 or into a "3.110".
#pragma once

#include <cstring>
#include <string>

namespace vorn::python {

// Empty when `running` (the interpreter's full version text) starts with
// `compiled` ("3.11") and no further digit follows; otherwise the ImportError text.
inline std::string interpreter_mismatch(const char* compiled, const char* running) {
  const size_t n = std::strlen(compiled);
  const bool same = std::strncmp(running, compiled, n) == 0 && !(running[n] >= '0' && running[n] <= '9');
  if (same) return {};
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace vorn::python
