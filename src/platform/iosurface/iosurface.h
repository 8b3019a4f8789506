// IOSurface-like shared buffers: created from a properties dictionary, a
// stable 64-byte-aligned base address, lock/unlock around CPU access, and
// reference counting (create gives one reference; retain/release add and drop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/object.h"

namespace vorn::iosurface {

struct Surface;
using SurfaceRef = Surface*;

// Property keys of the creation dictionary.
inline constexpr const char* kWidth = "IOSurfaceWidth";
inline constexpr const char* kHeight = "IOSurfaceHeight";
inline constexpr const char* kBytesPerElement = "IOSurfaceBytesPerElement";
inline constexpr const char* kBytesPerRow = "IOSurfaceBytesPerRow";
inline constexpr const char* kAllocSize = "IOSurfaceAllocSize";
inline constexpr const char* kPixelFormat = "IOSurfacePixelFormat";

inline constexpr uint32_t kLockReadOnly = 0x1;

// The allocation size is kAllocSize when given, else bytes-per-row times
// height (or width times bytes-per-element times height). Null when the size
// is zero, negative, absurdly large, or memory is short.
SurfaceRef create(const foundation::Dict& properties);
void retain(SurfaceRef surface);
void release(SurfaceRef surface);  // null is ignored
int64_t retain_count(SurfaceRef surface);
// Surfaces created and not yet freed, across the process.
int64_t live_surface_count();

// 0 on success. A read-only lock forbids nothing by itself; it records intent
// and must be matched by a read-only unlock. Unlocking a kind of lock that is
// not held fails with -1.
int lock(SurfaceRef surface, uint32_t options);
int unlock(SurfaceRef surface, uint32_t options);

void* base_address(SurfaceRef surface);
size_t alloc_size(SurfaceRef surface);

}  // namespace vorn::iosurface
