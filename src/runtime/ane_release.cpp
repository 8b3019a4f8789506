/*
 * Frees an AneProgram in a fixed order. First the client connection part: unmap, drop the staging
 * objects and surfaces, unload. Then the in-memory model is unloaded. Last, the program's own
 * directories are removed and the record is deleted. Each part runs in its own try block, so a
 * framework exception in one part still lets the later parts run.
 */
#include "platform/iosurface/iosurface.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/framework_calls.h"
#include "runtime/model_directory.h"

namespace vorn::runtime {

using foundation::Dict;
using foundation::Value;

namespace {
// The client connection's part: unmap, drop the staging objects, unload.
void release_client_part(AneProgram& p) {
  // Client calls are made only while the loader reports the client connection available.
  bool client_usable = p.client && ane_client_available();
  if (p.surfaces_mapped && client_usable && foundation::responds_to(p.client, selectors::unmap_iosurfaces())) {
    foundation::send(p.client, selectors::unmap_iosurfaces(), {Value(p.client_model), Value(p.request)});
  }
  // The handles are cleared even when unmap is skipped, so the record never points at dropped
  // objects.
  p.surfaces_mapped = false;
  p.request = nullptr;
  p.input_object = nullptr;
  p.output_object = nullptr;
  iosurface::release(p.input_surface);
  iosurface::release(p.output_surface);
  p.input_surface = p.output_surface = nullptr;
  if (client_usable && foundation::responds_to(p.client, selectors::do_unload_model())) {
    foundation::send(p.client, selectors::do_unload_model(), {Value(p.client_model), Value(Dict{}), Value(kQoS)});
  }
  p.client_model = nullptr;
  p.client = nullptr;
}

void release_model_part(AneProgram& p) {
  // The unload reply is ignored, and the references are cleared whatever it says.
  Value ignored = foundation::send(p.model, selectors::unload(), {Value(kQoS)});
  p.program = nullptr;
  p.inner_model = nullptr;
  p.model = nullptr;
}
}  // namespace

void ane_release(AneProgram* program) {
  if (!program) return;
  // Whatever the framework raises, the record is still freed.
  try {
    if (program->client_model) release_client_part(*program);
  } catch (...) {
  }
  try {
    if (program->model) release_model_part(*program);
  } catch (...) {
  }
  // Unloaded and no longer held: nothing reads the directory again.
  remove_owned_directory(program->model_directory);
  remove_owned_directory(program->bundle_directory);
  delete program;
}

}  // namespace vorn::runtime
