// The module's integer constants: one per operation code, from the library's
// one list of operations, and the log levels.
#include "bindings.h"
#include "libvorn.h"

namespace vorn::python {

void bind_constants(pybind11::module_& m) {
#define VORN_OPCODE(value, name, action, refusal) m.attr(#name) = int(value);
#include "frame/opcodes.inc"
#undef VORN_OPCODE
  m.attr("LOG_SILENT") = LIBVORN_LOG_SILENT;
  m.attr("LOG_ERROR") = LIBVORN_LOG_ERROR;
  m.attr("LOG_WARN") = LIBVORN_LOG_WARN;
  m.attr("LOG_INFO") = LIBVORN_LOG_INFO;
  m.attr("LOG_DEBUG") = LIBVORN_LOG_DEBUG;
}

}  // namespace vorn::python
