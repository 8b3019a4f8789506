// The C entry points of the ONNX importer.
#include <stdexcept>
#include <string>

#include "core/model_folder.h"
#include "frame/errors.h"
#include "libvorn.h"
#include "onnx/compile_imported.h"
#include "onnx/importer.h"

namespace vorn::onnx_import {
namespace {

// Turns the C shape array into bindings. A rank of -1 binds the named dimension to dims[0]; for
// example {"batch", -1, {8}} sets dims["batch"] = 8. A rank from 0 to LIBVORN_MAX_RANK binds the
// named input to its first rank dims; for example {"x", 2, {1, 3}} gives inputs["x"] = [1, 3]. Any
// other rank throws. A null array is accepted only when count is 0.
ShapeBindings bindings_from(const libvorn_onnx_shape_t* shapes, size_t count) {
  if (count != 0 && !shapes) throw std::invalid_argument("null shapes with num_shapes > 0");
  ShapeBindings b;
  for (size_t i = 0; i < count; ++i) {
    const libvorn_onnx_shape_t& s = shapes[i];
    if (!s.name) throw std::invalid_argument("shape " + std::to_string(i) + " has a null name");
    if (s.rank == -1) {
      b.dims[s.name] = s.dims[0];
    } else if (s.rank >= 0 && s.rank <= LIBVORN_MAX_RANK) {
      b.inputs[s.name] = std::vector<int64_t>(s.dims, s.dims + s.rank);
    } else {
      throw std::invalid_argument("shape '" + std::string(s.name) + "' has rank " + std::to_string(s.rank));
    }
  }
  return b;
}

// Runs body and returns its result. Any exception is reported as "{fn}: message", or "{fn}:
// unknown error", and then `failure` is returned instead, so no exception crosses the C boundary.
template <class Fn>
auto guarded(const char* fn, Fn&& body, decltype(body()) failure) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    frame::report_error("%s: %s", fn, e.what());
  } catch (...) {
    frame::report_error("%s: unknown error", fn);
  }
  return failure;
}

}  // namespace
}  // namespace vorn::onnx_import

using namespace vorn::onnx_import;

extern "C" {

// Imports the file with the caller's shape bindings and compiles the result. Null is returned when
// reading, importing or compiling fails.
LIBVORN_API libvorn_mil_t* libvorn_onnx_load(const char* path, const libvorn_onnx_shape_t* shapes, size_t num_shapes) {
  const char* fn = "libvorn_onnx_load";
  return guarded(fn, [&]() -> libvorn_mil_t* {
    if (!path) throw std::invalid_argument("null path");
    return compile_imported(fn, import_onnx_file(path, bindings_from(shapes, num_shapes)));
  }, nullptr);
}

LIBVORN_API libvorn_mil_t* libvorn_onnx_load_bytes(const void* data, size_t size, const libvorn_onnx_shape_t* shapes,
                                                   size_t num_shapes) {
  const char* fn = "libvorn_onnx_load_bytes";
  return guarded(fn, [&]() -> libvorn_mil_t* {
    // Null data is allowed only with size 0. The bytes are copied into a string, which import_onnx
    // receives with an empty string as its second argument.
    if (!data && size != 0) throw std::invalid_argument("null data");
    std::string bytes(static_cast<const char*>(data), size);
    return compile_imported(fn, import_onnx(bytes, "", bindings_from(shapes, num_shapes)));
  }, nullptr);
}

// Runs in two guarded phases so the return code tells where it failed: import errors give
// LIBVORN_ERR_INVALID, and folder-writing errors give LIBVORN_ERR_RUNTIME.
LIBVORN_API int libvorn_onnx_convert(const char* path, const char* folder, const libvorn_onnx_shape_t* shapes,
                                     size_t num_shapes) {
  const char* fn = "libvorn_onnx_convert";
  ImportedProgram program;
  const int imported = guarded(fn, [&]() {
    if (!path || !folder) throw std::invalid_argument(!path ? "null path" : "null folder");
    program = import_onnx_file(path, bindings_from(shapes, num_shapes));
    return LIBVORN_OK;
  }, LIBVORN_ERR_INVALID);
  // Returns early so that a failed import never touches the folder.
  if (imported != LIBVORN_OK) return imported;
  return guarded(fn, [&]() {
    // weight_files yields no files when the program has no weight data, so only the MIL text is
    // written then.
    vorn::core::write_model_folder(folder, program.mil_text, weight_files(program));
    return LIBVORN_OK;
  }, LIBVORN_ERR_RUNTIME);
}

}  // extern "C"
