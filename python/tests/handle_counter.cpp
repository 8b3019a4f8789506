// Test helper, preloaded into a Python process: counts the handles libvorn
// hands out and takes back, so that a test can see that every handle the
// vorn module received was released, and released once.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "libvorn.h"

namespace {

// Each Kind indexes the per-kind arrays in Ledger, and kKinds, the count of kinds, sizes them.
enum Kind { kOp, kMil, kGraph, kCompiledGraph, kKinds };

// Ledger holds one global record; created and released change it only while holding mutex.
struct Ledger {
  std::mutex mutex;
  // Counts every handle ever recorded per kind, whereas live holds only those not yet released.
  long created[kKinds] = {};
  long unknown_releases[kKinds] = {};  // a handle released twice, or never handed out
  // Keyed by address, so an address the allocator reuses after a release can be recorded again as
  // a new live handle.
  std::unordered_set<const void*> live[kKinds];
} ledger;

// Being thread_local, a batch running on one thread does not stop compiles on other threads from
// being counted.
thread_local int nesting = 0;  // a batch compiles through libvorn_compile: count the batch only

// The library itself, loaded by then as the module's dependency (outside the
// global scope, where RTLD_NEXT would look).
template <class F>
F next(const char* name) {
  // RTLD_NOLOAD only finds an already loaded library and never loads one; being a function-local
  // static, each instantiation of next looks it up once.
  static void* library = dlopen("libvorn.so.0", RTLD_LAZY | RTLD_NOLOAD);
  void* symbol = library ? dlsym(library, name) : nullptr;
  // A missing library or symbol ends the process at once instead of handing back a null function
  // to call.
  if (!symbol) abort();
  return reinterpret_cast<F>(symbol);
}

void created(Kind kind, const void* handle) {
  // A null result is a failed compile and is not counted; inside a batch the outer wrapper records
  // the results itself.
  if (!handle || nesting) return;
  std::lock_guard<std::mutex> lock(ledger.mutex);
  ++ledger.created[kind];
  ledger.live[kind].insert(handle);
}

void released(Kind kind, const void* handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> lock(ledger.mutex);
  // erase returns 0 when the address is not live; such a release is tallied but never forwarded
  // differently.
  if (ledger.live[kind].erase(handle) == 0) ++ledger.unknown_releases[kind];
}

}  // namespace

extern "C" {

// The kind argument is the integer value of a Kind, from 0 to kKinds - 1.
LIBVORN_API long vorn_test_handles_created(int kind) { return ledger.created[kind]; }
LIBVORN_API long vorn_test_handles_live(int kind) { return long(ledger.live[kind].size()); }
LIBVORN_API long vorn_test_unknown_releases(int kind) { return ledger.unknown_releases[kind]; }

LIBVORN_API libvorn_handle_t* libvorn_compile(int op, libvorn_shape_t shape, const void* weights,
                                              size_t weights_len) {
  // The real function is resolved on the first call only and kept in the static.
  static auto real = next<decltype(&libvorn_compile)>("libvorn_compile");
  libvorn_handle_t* handle = real(op, shape, weights, weights_len);
  created(kOp, handle);
  return handle;
}

LIBVORN_API int libvorn_compile_batch(const libvorn_compile_request_t* requests, size_t count,
                                      libvorn_handle_t** handles) {
  static auto real = next<decltype(&libvorn_compile_batch)>("libvorn_compile_batch");
  // nesting is raised while the real batch runs, so the single compiles it makes are not recorded
  // a second time.
  ++nesting;
  const int status = real(requests, count, handles);
  --nesting;
  // Each non-null slot is recorded once after the batch: three requests with one failure add two
  // handles.
  for (size_t i = 0; i < count; ++i) created(kOp, handles[i]);
  return status;
}

LIBVORN_API void libvorn_release(libvorn_handle_t* handle) {
  static auto real = next<decltype(&libvorn_release)>("libvorn_release");
  // The handle is removed from the ledger before the real release frees it, so an address reused
  // by another thread's new handle is not erased by mistake.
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

LIBVORN_API libvorn_mil_t* libvorn_mil_load(const char* folder) {
  static auto real = next<decltype(&libvorn_mil_load)>("libvorn_mil_load");
  libvorn_mil_t* handle = real(folder);
  created(kMil, handle);
  return handle;
}

LIBVORN_API void libvorn_mil_release(libvorn_mil_t* handle) {
  static auto real = next<decltype(&libvorn_mil_release)>("libvorn_mil_release");
  released(kMil, handle);
  real(handle);
}

LIBVORN_API libvorn_graph_t* libvorn_graph_create(void) {
  static auto real = next<decltype(&libvorn_graph_create)>("libvorn_graph_create");
  libvorn_graph_t* handle = real();
  created(kGraph, handle);
  return handle;
}

LIBVORN_API void libvorn_graph_release(libvorn_graph_t* handle) {
  static auto real = next<decltype(&libvorn_graph_release)>("libvorn_graph_release");
  released(kGraph, handle);
  real(handle);
}

// Compiling a graph records a separate compiled-graph handle; the graph handle stays live until it
// is released itself.
LIBVORN_API libvorn_compiled_graph_t* libvorn_graph_compile(libvorn_graph_t* graph) {
  static auto real = next<decltype(&libvorn_graph_compile)>("libvorn_graph_compile");
  libvorn_compiled_graph_t* handle = real(graph);
  created(kCompiledGraph, handle);
  return handle;
}

LIBVORN_API void libvorn_compiled_graph_release(libvorn_compiled_graph_t* handle) {
  static auto real = next<decltype(&libvorn_compiled_graph_release)>("libvorn_compiled_graph_release");
  released(kCompiledGraph, handle);
  real(handle);
}

}  // extern "C"
