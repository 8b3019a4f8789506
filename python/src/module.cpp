// The vorn extension module: its entry point and the order of its members.
#include <dlfcn.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"
#include "conversions.h"
#include "interpreter_version.h"
#include "libvorn.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = R"(
vorn — Apple Neural Engine Python bindings (libvorn v0.8.2)

Run ML graphs directly on the Apple Neural Engine from Python.
Uses AppleNeuralEngine.framework via dlopen — private API, intentional.
)";

py::module_::module_def module_definition;

// The Python submodules (vorn.onnx, run as `python3 -m vorn.onnx`) live in the
// folder "vorn" beside the extension, which the module's __path__ names.
void set_submodule_path(py::module_& m) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&set_submodule_path), &info) || !info.dli_fname) return;
  std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  const std::string folder = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/vorn";
  py::list path;
  path.append(folder);
  m.attr("__path__") = path;
}

void define_module(py::module_& m) {
  m.doc() = kModuleDoc;
  libvorn_set_log_level(LIBVORN_LOG_ERROR);
  vorn::python::install_interrupt_check();
  vorn::python::bind_queries(m);
  vorn::python::bind_compiled_op(m);
  vorn::python::bind_array_math(m);
  vorn::python::bind_graph(m);
  vorn::python::bind_compiled_mil(m);
  vorn::python::bind_onnx(m);
  vorn::python::bind_probe(m);
  vorn::python::bind_constants(m);
  m.attr("__version__") = "0.8.2";
  set_submodule_path(m);
}

}  // namespace

// Written out instead of PYBIND11_MODULE so that the interpreter check is a
// function of its own, testable with versions other than the installed one.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vorn() {
  const std::string mismatch = vorn::python::interpreter_mismatch(
      PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION), Py_GetVersion());
  if (!mismatch.empty()) {
    PyErr_SetString(PyExc_ImportError, mismatch.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  try {
    py::module_ m = py::module_::create_extension_module("vorn", nullptr, &module_definition);
    define_module(m);
    return m.ptr();  // the module keeps its own reference, as PYBIND11_MODULE does
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
