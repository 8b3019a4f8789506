// Exported settings and error queries: version, last error, log level, backend.
#include <cstring>
#include <exception>

#include "frame/errors.h"
#include "frame/settings.h"
#include "libvorn.h"
#include "runtime/ane_loader.h"

using vorn::frame::Backend;

extern "C" {

const char* libvorn_version(void) { return "0.8.2"; }

// Returns whatever frame::last_error holds; every failure in this API reports through
// frame::report_error.
const char* libvorn_last_error(void) { return vorn::frame::last_error(); }

void libvorn_set_log_level(int level) { vorn::frame::set_log_level(level); }

void libvorn_set_interrupt_check(libvorn_interrupt_check_t check, void* context) {
  vorn::frame::set_interrupt_check(check, context);
}

// NULL selects automatic choice; names are compared exactly, so "ANE" counts as unknown.
void libvorn_set_backend(const char* name) {
  try {
    if (name == nullptr) {
      vorn::frame::set_backend_choice(Backend::kAutomatic);
    } else if (std::strcmp(name, "ane") == 0) {
      vorn::frame::set_backend_choice(Backend::kNeuralEngine);
      // Choosing the Neural Engine also initializes its runtime at once.
      vorn::runtime::ane_init();
    } else if (std::strcmp(name, "cpu") == 0) {
      vorn::frame::set_backend_choice(Backend::kCpu);
    } else {
      // An unknown name reports an error and leaves the current backend choice unchanged.
      vorn::frame::report_error("Unknown backend '%s', use 'ane', 'cpu', or NULL", name);
    }
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_set_backend: %s", e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_set_backend: unknown exception");
  }
}

}  // extern "C"
