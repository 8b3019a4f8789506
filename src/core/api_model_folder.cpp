// Model folders through the C API: a compiled program written to disk and
// compiled again from there.
#include <exception>

#include "core/handle.h"
#include "core/mil_program.h"
#include "core/model_folder.h"
#include "frame/errors.h"
#include "libvorn.h"
#include "runtime/ane_program.h"

extern "C" {

LIBVORN_API libvorn_mil_t* libvorn_mil_load(const char* folder) {
  if (!folder) {
    vorn::frame::report_error("libvorn_mil_load: null folder");
    return nullptr;
  }
  try {
    // Reads the text and the weights from the folder, then compiles them again, the same way as
    // libvorn_mil_compile.
    vorn::core::ModelFolder model = vorn::core::read_model_folder(folder);
    return vorn::core::compile_mil_program("libvorn_mil_load", model.mil_text, model.weights);
  } catch (const std::exception& e) {
    // The folder path goes into the message, so a failed load names the place it read from.
    vorn::frame::report_error("libvorn_mil_load: %s: %s", folder, e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_mil_load: %s: unknown error", folder);
  }
  return nullptr;
}

LIBVORN_API int libvorn_mil_save(const libvorn_mil_t* handle, const char* folder) {
  if (!handle || !handle->program || !folder) {
    vorn::frame::report_error("libvorn_mil_save: null argument");
    return LIBVORN_ERR_INVALID;
  }
  try {
    // Writes the kept MIL text together with the weights held by the loaded program, so
    // libvorn_mil_load can rebuild the handle from that folder.
    vorn::core::write_model_folder(folder, handle->text, handle->program->weights);
    return LIBVORN_OK;
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_mil_save: %s: %s", folder, e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_mil_save: %s: unknown error", folder);
  }
  return LIBVORN_ERR_RUNTIME;
}

}  // extern "C"
