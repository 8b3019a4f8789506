// Exported cache controls.
#include "core/compile_cache.h"
#include "libvorn.h"

extern "C" {

LIBVORN_API void libvorn_cache_flush(void) {
  try {
    vorn::core::CompileCache::instance().flush();
  } catch (...) {
    // Flushing only frees memory; nothing is left to report.
  }
}

LIBVORN_API uint64_t libvorn_cache_size_bytes(void) {
  try {
    return vorn::core::CompileCache::instance().size_bytes();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
