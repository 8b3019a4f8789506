// Module functions over the library's settings, queries and compile cache.
#include <cstring>
#include <string>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {

void bind_queries(py::module_& m) {
  // Each binding wraps one libvorn call and turns its C result into a Python value; the calls made
  // through without_gil are device_info, availability and cache flushing.
  m.def("available", [] { return bool(without_gil([] { return libvorn_available(); })); },
        R"(True if the Apple Neural Engine is accessible.)");
  // The C string is copied into a std::string, so the Python str does not depend on the library's
  // buffer.
  m.def("version", [] { return std::string(libvorn_version()); }, R"(libvorn version string.)");
  m.def("last_error", [] { return std::string(libvorn_last_error()); }, R"(Last error message.)");
  m.def(
      "device_info",
      [] {
        libvorn_device_info_t info{};
        without_gil([&] { return libvorn_device_info(&info); });  // a zeroed record reads as unknown
        py::dict d;
        // strnlen caps the length at the array size, so a name that fills the whole field with no
        // terminating NUL still yields a string inside the array; a shorter name stops at its
        // first NUL.
        d["architecture"] = std::string(info.architecture, strnlen(info.architecture, sizeof info.architecture));
        d["core_count"] = info.core_count;
        d["num_anes"] = info.num_anes;
        d["available"] = bool(info.available);
        return d;
      },
      R"(ANE hardware info: architecture, core_count, num_anes, available.)");
  m.def(
      "shape_limits",
      [] {
        const libvorn_shape_limits_t limits = libvorn_get_shape_limits();
        py::dict d;
        d["max_seq"] = limits.max_seq;
        d["max_channels"] = limits.max_channels;
        d["seq_alignment"] = limits.seq_alignment;
        return d;
      },
      R"(ANE tensor shape limits: max_seq, max_channels, seq_alignment.)");
  m.def(
      "set_backend",
      [](py::object backend) {
        // The library only logs an unknown name; here it is an error at the call.
        if (backend.is_none()) {
          // None passes a null name, which the docstring documents as auto-detect.
          libvorn_set_backend(nullptr);
          return;
        }
        // Any non-str value is refused here, and the message names its type: set_backend(3)
        // reports "got int".
        if (!py::isinstance<py::str>(backend))
          throw py::type_error("set_backend: expected 'ane', 'cpu' or None, got " +
                               std::string(py::str(py::type::of(backend).attr("__name__"))));
        const std::string name = backend.cast<std::string>();
        // The comparison is exact and case-sensitive, so "ANE" or "Cpu" raise ValueError.
        if (name != "ane" && name != "cpu")
          throw py::value_error("set_backend: unknown backend '" + name + "', use 'ane', 'cpu', or None");
        libvorn_set_backend(name.c_str());
      },
      py::arg("backend"), R"(Force backend: 'ane', 'cpu', or None for auto-detect.)");
  // py::int_ accepts anything Python's int() accepts, so 2.0 becomes 2; a value outside the C int
  // range fails the cast and raises.
  m.def(
      "set_log_level", [](py::object level) { libvorn_set_log_level(py::int_(level).cast<int>()); },
      py::arg("level"), R"(0=SILENT 1=ERROR 2=WARN 3=INFO 4=DEBUG.)");
  m.def("cache_flush", [] {
    // The library cache is flushed first, then the Python-side list of probe programs is emptied
    // through its clear method.
    without_gil([] { libvorn_cache_flush(); });
    // The programs vorn.probe keeps go too.
    py::module_::import("vorn").attr("_probe_programs").attr("clear")();
  });
  // The uint64_t byte count reaches Python as an int.
  m.def("cache_size_bytes", [] { return libvorn_cache_size_bytes(); });
}

}  // namespace vorn::python
