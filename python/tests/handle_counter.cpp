// Test helper, preloaded into a Python process: counts the handles libvorn
// hands out and takes back, so that a test can see that every handle the
// vorn module received was released, and released once.
#include <dlfcn.h>

#include <mutex>
#include <unordered_set>

#include "libvorn.h"

namespace {

enum Kind { kOp, kMil, kGraph, kCompiledGraph, kKinds };

struct Ledger {
  std::mutex mutex;
  long created[kKinds] = {};
  long unknown_releases[kKinds] = {};  // a handle released twice, or never handed out
  std::unordered_set<const void*> live[kKinds];
} ledger;

thread_local int nesting = 0;  // a batch compiles through libvorn_compile: count the batch only

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void created(Kind kind, const void* handle) {
  if (!handle || nesting) return;
  std::lock_guard<std::mutex> lock(ledger.mutex);
  ++ledger.created[kind];
  ledger.live[kind].insert(handle);
}

void released(Kind kind, const void* handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(ledger.mutex);
  if (ledger.live[kind].erase(handle) == 0) ++ledger.unknown_releases[kind];
}

}  // namespace

extern "C" {

LIBVORN_API long vorn_test_handles_created(int kind) { return ledger.created[kind]; }
LIBVORN_API long vorn_test_handles_live(int kind) { return long(ledger.live[kind].size()); }
LIBVORN_API long vorn_test_unknown_releases(int kind) { return ledger.unknown_releases[kind]; }

LIBVORN_API libvorn_handle_t* libvorn_compile(int op, libvorn_shape_t shape, const void* weights,
                                              size_t weights_len) {
  static auto real = next<decltype(&libvorn_compile)>("libvorn_compile");
  libvorn_handle_t* handle = real(op, shape, weights, weights_len);
  created(kOp, handle);
  return handle;
}

LIBVORN_API int libvorn_compile_batch(const libvorn_compile_request_t* requests, size_t count,
                                      libvorn_handle_t** handles) {
  static auto real = next<decltype(&libvorn_compile_batch)>("libvorn_compile_batch");
  ++nesting;
  const int status = real(requests, count, handles);
  --nesting;
  for (size_t i = 0; i < count; ++i) created(kOp, handles[i]);
  return status;
}

LIBVORN_API void libvorn_release(libvorn_handle_t* handle) {
  static auto real = next<decltype(&libvorn_release)>("libvorn_release");
  released(kOp, handle);
  real(handle);
}

LIBVORN_API libvorn_mil_t* libvorn_mil_compile(const char* text, const char* const* names,
                                               const void* const* data, const size_t* sizes, size_t count) {
  static auto real = next<decltype(&libvorn_mil_compile)>("libvorn_mil_compile");
  libvorn_mil_t* handle = real(text, names, data, sizes, count);
  created(kMil, handle);
  return handle;
}

LIBVORN_API void libvorn_mil_release(libvorn_mil_t* handle) {
  static auto real = next<decltype(&libvorn_mil_release)>("libvorn_mil_release");
  released(kMil, handle);
  real(handle);
}

}  // extern "C"
