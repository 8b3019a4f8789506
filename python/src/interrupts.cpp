// Ctrl-C during a long library call. The library runs the calling thread's
// interrupt check between the steps of such a call (the groups of a compiled
// graph, the requests of a batch). Python runs its signal handlers only with
// the GIL held, so the check takes it and lets them run; an exception they
// raise (KeyboardInterrupt) stops the call and is kept here until the binding
// raises it as the call's result.
#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

thread_local PyObject* t_type = nullptr;
thread_local PyObject* t_value = nullptr;
thread_local PyObject* t_traceback = nullptr;

int check_signals(void*) {
  if (!Py_IsInitialized()) return 0;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return 0;
  Py_XDECREF(t_type);
  Py_XDECREF(t_value);
  Py_XDECREF(t_traceback);
  PyErr_Fetch(&t_type, &t_value, &t_traceback);
  return 1;
}

}  // namespace

void install_interrupt_check() { libvorn_set_interrupt_check(check_signals, nullptr); }

void raise_if_interrupted() {
  if (!t_type) return;
  PyErr_Restore(t_type, t_value, t_traceback);
  t_type = t_value = t_traceback = nullptr;
  throw py::error_already_set();
}

}  // namespace vorn::python
