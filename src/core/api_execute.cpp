// Running and reloading compiled single ops.
#include <cinttypes>
#include <cstdio>

#include "frame/errors.h"
#include "frame/shapes.h"
#include "core/handle.h"
#include "core/pool_lease.h"
#include "libvorn.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::core {
namespace {

// Refuses a shape whose byte count differs from what the program reads and
// writes, before anything is copied: a wrong shape must neither read past the
// caller's input nor write past its output.
bool byte_count_matches(const char* fn, const CacheEntry& entry, libvorn_shape_t shape,
                        uint64_t* bytes) {
  // The size starts at 2 bytes per fp16 element and is multiplied by each of the four dims. [1,
  // 64, 1, 128] gives 2 × 64 × 128 = 16384 bytes.
  const frame::Dims d = frame::default_dims(shape);
  int64_t n = 2;
  bool overflow = false;
  // The overflow flag sticks once any step overflows, while the loop keeps going; a zero or
  // negative dim makes n ≤ 0, which the test below refuses.
  for (int32_t dim : d) overflow |= __builtin_mul_overflow(n, static_cast<int64_t>(dim), &n);
  // Both sizes must equal n, because one byte count serves the input and the output buffers alike.
  if (!overflow && n > 0 && static_cast<uint64_t>(n) == entry.input_bytes &&
      static_cast<uint64_t>(n) == entry.output_bytes) {
    *bytes = static_cast<uint64_t>(n);
    return true;
  }
  // 48 characters hold any int64_t in decimal as well as the overflow text.
  char given[48];
  if (overflow) {
    std::snprintf(given, sizeof given, "more than 2^63");
  } else {
    std::snprintf(given, sizeof given, "%" PRId64, n);
  }
  // When both sizes agree the message gives one expected count; otherwise it gives both.
  if (entry.input_bytes == entry.output_bytes) {
    frame::report_error("%s: shape [%d, %d, %d, %d] gives %s bytes, program expects %" PRIu64, fn,
                        d[0], d[1], d[2], d[3], given, entry.input_bytes);
  } else {
    frame::report_error("%s: shape [%d, %d, %d, %d] gives %s bytes, program reads %" PRIu64
                        " and writes %" PRIu64,
                        fn, d[0], d[1], d[2], d[3], given, entry.input_bytes, entry.output_bytes);
  }
  return false;
}

int execute(libvorn_handle_t* handle, const void* input, void* output, libvorn_shape_t shape) {
  if (!handle || !input || !output) {
    frame::report_error("libvorn_execute: null argument");
    return LIBVORN_ERR_INVALID;
  }
  // Reading the entry assumes the handle carries one, as every handle from libvorn_compile does.
  const CacheEntry& entry = *handle->entry;
  if (!entry.has_program) {
    frame::report_error("libvorn_execute: no ANE program available");
    return LIBVORN_ERR_NO_PROGRAM;
  }
  uint64_t n = 0;
  // The shape is checked before any buffer is taken, so a mismatch copies nothing.
  if (!byte_count_matches("libvorn_execute", entry, shape, &n)) return LIBVORN_ERR_INVALID;
  bool ok;
  {
    // The lease's buffers go back when this block closes, before any error is reported.
    PoolLease lease;  // gives back output, then input
    runtime::SurfaceBuffer& in = lease.acquire_filled(input, n);
    runtime::SurfaceBuffer& out = lease.acquire(n);
    ok = runtime::ane_execute(entry.program, in.surface, out.surface);
    // Output is copied out only on success; a failed run leaves the caller's output untouched.
    if (ok) out.read(output, n);
  }
  if (!ok) {
    frame::report_error("ANE execute failed: %s", runtime::ane_last_error());
    return LIBVORN_ERR_RUNTIME;
  }
  return LIBVORN_OK;
}

int execute2(libvorn_handle_t* handle, const void* input0, const void* input1, void* output,
             libvorn_shape_t shape) {
  if (!handle || !input0 || !input1 || !output) {
    frame::report_error("libvorn_execute2: null argument");
    return LIBVORN_ERR_INVALID;
  }
  const CacheEntry& entry = *handle->entry;
  if (!entry.has_program) {
    frame::report_error("libvorn_execute2: no ANE program available");
    return LIBVORN_ERR_NO_PROGRAM;
  }
  uint64_t n = 0;
  if (!byte_count_matches("libvorn_execute2", entry, shape, &n)) return LIBVORN_ERR_INVALID;
  bool ok;
  {
    // Both inputs must have the same byte count n as the output.
    PoolLease lease;  // gives back output, input 1, input 0
    runtime::SurfaceBuffer& in0 = lease.acquire_filled(input0, n);
    runtime::SurfaceBuffer& in1 = lease.acquire_filled(input1, n);
    runtime::SurfaceBuffer& out = lease.acquire(n);
    ok = runtime::ane_execute_multi(entry.program, {in0.surface, in1.surface}, {out.surface}, nullptr);
    if (ok) out.read(output, n);
  }
  if (!ok) {
    frame::report_error("ANE execute2 failed: %s", runtime::ane_last_error());
    return LIBVORN_ERR_RUNTIME;
  }
  return LIBVORN_OK;
}

int delta_reload(libvorn_handle_t* handle) {
  if (!handle) {
    frame::report_error("libvorn_delta_reload: null handle");
    return LIBVORN_ERR_INVALID;
  }
  // The entry's has_program flag must be set before the runtime reload is tried.
  if (!handle->entry->has_program) {
    frame::report_error("libvorn_delta_reload: handle is not ANE-compiled");
    return LIBVORN_ERR_NO_PROGRAM;
  }
  if (!runtime::ane_delta_reload(handle->entry->program)) {
    frame::report_error("libvorn_delta_reload failed: %s", runtime::ane_last_error());
    return LIBVORN_ERR_RUNTIME;
  }
  return LIBVORN_OK;
}

}  // namespace
}  // namespace vorn::core

namespace frame = vorn::frame;

extern "C" {

// Catches every exception so that none escapes through the C interface, and reports it as a
// runtime error.
LIBVORN_API int libvorn_execute(libvorn_handle_t* handle, const void* input, void* output,
                                libvorn_shape_t shape) {
  try {
    return vorn::core::execute(handle, input, output, shape);
  } catch (const std::exception& e) {
    frame::report_error("ANE execute failed: %s", e.what());
  } catch (...) {
    frame::report_error("ANE execute failed: unknown error");
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int libvorn_execute2(libvorn_handle_t* handle, const void* input0, const void* input1,
                                 void* output, libvorn_shape_t shape) {
  try {
    return vorn::core::execute2(handle, input0, input1, output, shape);
  } catch (const std::exception& e) {
    frame::report_error("ANE execute2 failed: %s", e.what());
  } catch (...) {
    frame::report_error("ANE execute2 failed: unknown error");
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int libvorn_delta_reload(libvorn_handle_t* handle) {
  try {
    return vorn::core::delta_reload(handle);
  } catch (...) {
    frame::report_error("libvorn_delta_reload failed: unknown error");
  }
  return LIBVORN_ERR_RUNTIME;
}

}  // extern "C"
