// Compiling single ops into handles that share cached programs.
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/compile_cache.h"
#include "frame/errors.h"
#include "frame/opcodes.h"
#include "frame/settings.h"
#include "frame/shapes.h"
#include "core/handle.h"
#include "libvorn.h"
#include "mil/single_op/single_op.h"
#include "mil/weight_file.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::core {
namespace {

// Two compiles with the same op, the same four dims, the same ndim and the same weight bytes
// produce equal keys, and so share one cached program.
CacheKey single_op_key(int op, const libvorn_shape_t& shape, const void* weights, size_t weights_len) {
  CacheKey key;
  key.op = op;
  // All four dims are copied whatever ndim says, so unused dims are part of the key too.
  for (int i = 0; i < 4; ++i) key.dims[i] = shape.dims[i];
  key.ndim = shape.ndim;
  // The weight file's payload hash, taken straight from the caller's bytes so
  // that a cache hit builds no file.
  key.weights_hash = (weights && weights_len) ? XXH64(weights, weights_len, 0) : 0;
  return key;
}

// The handle holds a shared_ptr to the entry, which keeps the cached program alive while any
// handle exists; the caller owns the handle until libvorn_release.
libvorn_handle_t* new_handle(std::shared_ptr<CacheEntry> entry, int op, const libvorn_shape_t& shape) {
  auto handle = std::make_unique<libvorn_handle_t>();
  handle->entry = std::move(entry);
  handle->op = op;
  handle->shape = shape;
  return handle.release();
}

// Layer norm takes gamma and beta as the two halves of the weight bytes;
// every other weighted op takes them whole as its one weight file.
std::vector<mil::WeightFile> single_op_weights(int op, const mil::MilProgram& program,
                                               const void* weights, size_t weights_len) {
  std::vector<mil::WeightFile> files;
  if (!weights || weights_len == 0) return files;
  const auto* bytes = static_cast<const uint8_t*>(weights);
  // The byte split into gamma and beta is done by build_gamma_beta.
  if (frame::compile_action(op) == frame::CompileAction::kLayerNorm) {
    mil::GammaBeta halves = mil::build_gamma_beta(bytes, weights_len);
    files.push_back({"gamma.bin", std::move(halves.gamma.bytes)});
    files.push_back({"beta.bin", std::move(halves.beta.bytes)});
  } else if (!program.weight_file.empty()) {
    files.push_back({program.weight_file, mil::build_weight_raw(bytes, weights_len).bytes});
  }
  return files;
}

libvorn_handle_t* compile(int op, libvorn_shape_t shape, const void* weights, size_t weights_len) {
  // A null pointer with a nonzero length is refused here, before XXH64 would read from it.
  if (!weights && weights_len != 0) {
    frame::report_error("libvorn_compile: weights is null but weights_len is %zu", weights_len);
    return nullptr;
  }
  runtime::ane_init();
  const CacheKey key = single_op_key(op, shape, weights, weights_len);
  // A hit returns before the shape check and the backend check below, so those checks run only
  // when a key is first compiled.
  if (std::shared_ptr<CacheEntry> hit = CompileCache::instance().lookup(key)) {
    libvorn_handle_t* handle = new_handle(std::move(hit), op, shape);
    frame::log(4, "cache hit op=%d", op);
    return handle;
  }

  const frame::Dims dims = frame::default_dims(shape);
  try {
    frame::validate_shape(dims);
  } catch (const std::invalid_argument& e) {
    frame::report_error("Invalid shape: %s", e.what());
    return nullptr;
  }
  // Forcing the CPU backend refuses single-op compiles outright, because this path has no CPU
  // implementation.
  if (frame::backend_choice() == frame::Backend::kCpu ||
      runtime::ane_state() != runtime::kAneAvailable) {
    frame::report_error("ANE unavailable: %s", runtime::ane_load_error());
    return nullptr;
  }
  const mil::SingleOp generator = mil::single_op(op);
  if (!generator.generate) {
    frame::report_error("%s", frame::compile_refusal(op).c_str());
    return nullptr;
  }
  mil::MilProgram program;
  try {
    // The generator receives only the second and fourth dims of the shape.
    program = generator.generate(dims[1], dims[3]);
  } catch (const std::exception& e) {
    frame::report_error("MIL build failed: %s", e.what());
    return nullptr;
  }
  // Without weights the program would name a file nobody supplies, and the
  // compile would fail deep in the runtime.
  const bool layer_norm = frame::compile_action(op) == frame::CompileAction::kLayerNorm;
  if ((layer_norm || !program.weight_file.empty()) && weights_len == 0) {
    frame::report_error("libvorn_compile: op %d needs weights (%s), none given", op,
                        layer_norm ? "gamma.bin and beta.bin" : program.weight_file.c_str());
    return nullptr;
  }
  const std::vector<mil::WeightFile> files = single_op_weights(op, program, weights, weights_len);

  auto entry = std::make_unique<CacheEntry>();
  entry->key = key;
  // The cost is the weight bytes plus the program text plus 4096. For example, 8192 weight bytes
  // and 1500 characters of text give 13788.
  entry->cost = weights_len + program.text.size() + 4096;
  entry->input_bytes = frame::fp16_byte_count(program.input_shape).value();
  entry->output_bytes = frame::fp16_byte_count(program.output_shape).value();
  // The release function is set before the compile, so the entry can free whatever program it ends
  // up holding.
  entry->release = runtime::ane_release;
  entry->program = runtime::ane_compile_load(program.text, files, "libvorn_op_" + std::to_string(op));
  // On failure the unique_ptr discards the entry, so nothing is cached and the next call with the
  // same key compiles again.
  if (!entry->program) {
    // The bridge's compile failures already carry the prefix.
    const char* reason = runtime::ane_last_error();
    constexpr const char kPrefix[] = "ANE compile failed: ";
    // sizeof minus one leaves out the NUL, so the first 20 characters are compared.
    if (std::strncmp(reason, kPrefix, sizeof kPrefix - 1) == 0)
      frame::report_error("%s", reason);
    else
      frame::report_error("%s%s", kPrefix, reason);
    return nullptr;
  }
  entry->has_program = true;
  // The handle holds whichever shared entry insert returns.
  libvorn_handle_t* handle = new_handle(CompileCache::instance().insert(std::move(entry)), op, shape);
  frame::log(4, "compiled op=%d backend=ANE", op);
  return handle;
}

}  // namespace
}  // namespace vorn::core

namespace frame = vorn::frame;

extern "C" {

// Every exception is caught here so that none crosses the C boundary; the caller sees nullptr and
// the reported error.
LIBVORN_API libvorn_handle_t* libvorn_compile(int op, libvorn_shape_t shape, const void* weights,
                                              size_t weights_len) {
  try {
    return vorn::core::compile(op, shape, weights, weights_len);
  } catch (const std::exception& e) {
    frame::report_error("libvorn_compile: %s", e.what());
  } catch (...) {
    frame::report_error("libvorn_compile: unknown error");
  }
  return nullptr;
}

LIBVORN_API int libvorn_compile_batch(const libvorn_compile_request_t* requests, size_t count,
                                      libvorn_handle_t** handles) {
  // All checks on the arguments happen before any slot of handles is written.
  if (count == 0 || !requests || !handles) {
    frame::report_error("libvorn_compile_batch: null argument or num_requests == 0");
    return LIBVORN_ERR_INVALID;
  }
  bool all_succeeded = true;
  // Every slot is nulled first, so after an early return the slots of unattempted requests read as
  // null.
  for (size_t i = 0; i < count; ++i) handles[i] = nullptr;
  for (size_t i = 0; i < count; ++i) {
    // Interruption is checked only from the second request on, so at least one compile is always
    // attempted. Handles already compiled stay in their slots, and the caller owns them.
    if (i > 0 && frame::interrupt_requested()) {
      frame::report_error("libvorn_compile_batch: interrupted after %zu of %zu requests", i, count);
      return LIBVORN_ERR_BATCH;
    }
    const libvorn_compile_request_t& request = requests[i];
    handles[i] = libvorn_compile(request.op, request.shape, request.weights, request.weights_len);
    // A failed request does not stop the batch; its slot stays null and the reason is logged at
    // level 2.
    if (!handles[i]) {
      all_succeeded = false;
      frame::log(2, "libvorn_compile_batch: request %zu failed: %s", i, frame::last_error());
    }
  }
  if (all_succeeded) {
    frame::log(4, "compile_batch: all %zu requests succeeded", count);
    return LIBVORN_OK;
  }
  frame::log(2, "compile_batch: %zu requests completed with some failures", count);
  return LIBVORN_ERR_BATCH;
}

// Deleting the handle drops one reference to its entry; the cache can still hold the program. A
// null handle is a no-op.
LIBVORN_API void libvorn_release(libvorn_handle_t* handle) { delete handle; }

}  // extern "C"
