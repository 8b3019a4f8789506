// The records behind the opaque C handles of the single-op and raw-MIL APIs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// A raw-MIL program, owned outright (never cached), with the byte counts its
// parameters and results take (-1 where the text does not tell).
struct libvorn_mil_t {
  vorn::runtime::AneProgram* program = nullptr;
  std::vector<int64_t> input_bytes;
  std::vector<int64_t> output_bytes;
};
