// The records behind the opaque C handles of the single-op and raw-MIL APIs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/compile_cache.h"
#include "libvorn.h"
#include "mil/mil_signature.h"

namespace vorn::runtime {
struct AneProgram;
}

// A compiled single op: shares its program with the cache and other handles.
struct libvorn_handle_t {
  std::shared_ptr<vorn::core::CacheEntry> entry;
  int32_t op = 0;
  libvorn_shape_t shape{};  // exactly as passed, not defaulted
};

// A raw-MIL program, owned outright (never cached), with its text (a saved
// model folder holds it) and the inputs and outputs the text declares.
struct libvorn_mil_t {
  vorn::runtime::AneProgram* program = nullptr;
  std::string text;
  vorn::mil::MilSignature signature;
};
