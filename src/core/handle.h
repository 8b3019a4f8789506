// The records behind the opaque C handles of the single-op and raw-MIL APIs.
#pragma once

#include <memory>

#include "core/compile_cache.h"
#include "libvorn.h"

namespace vorn::runtime {
struct AneProgram;
}

// A compiled single op: shares its program with the cache and other handles.
struct libvorn_handle_t {
  std::shared_ptr<vorn::core::CacheEntry> entry;
  int32_t op = 0;
  libvorn_shape_t shape{};  // exactly as passed, not defaulted
};

// A raw-MIL program, owned outright (never cached).
struct libvorn_mil_t {
  vorn::runtime::AneProgram* program = nullptr;
};
