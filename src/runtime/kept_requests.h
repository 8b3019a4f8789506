// Requests a thread keeps for its next calls. A request names surfaces, not a
// program, and the pool hands a thread the same surfaces call after call, so
// a small call usually finds its request kept instead of building wrappers,
// arrays and a request again. A kept request retains its surfaces (through
// its wrappers), so a surface address in a kept list always means the same
// surface; only small requests are kept, and a few per thread, which bounds
// what they hold alive after their owners let go.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/iosurface/iosurface.h"

namespace vorn::runtime {

// Surfaces borrowed from the caller for one request.
struct SurfaceList {
  const iosurface::SurfaceRef* data = nullptr;
  size_t size = 0;

  SurfaceList() = default;
  SurfaceList(const iosurface::SurfaceRef* data, size_t size) : data(data), size(size) {}
  explicit SurfaceList(const std::vector<iosurface::SurfaceRef>& surfaces)
      : data(surfaces.data()), size(surfaces.size()) {}
  const iosurface::SurfaceRef* begin() const { return data; }
  const iosurface::SurfaceRef* end() const { return data + size; }
  iosurface::SurfaceRef operator[](size_t i) const { return data[i]; }
};

// The classes a request was made with: a request kept under one framework is
// not handed out under another.
struct RequestClasses {
  const foundation::Class* request = nullptr;
  const foundation::Class* wrapper = nullptr;
};

// The calling thread's kept request for exactly these surfaces in this order,
// made with these classes; null when there is none.
foundation::Id find_kept_request(SurfaceList inputs, SurfaceList outputs, RequestClasses classes);

// Keeps the request in place of the thread's oldest, when its surfaces
// together hold at most kLargestKeptRequestBytes.
void keep_request(SurfaceList inputs, SurfaceList outputs, RequestClasses classes, foundation::Id request);

inline constexpr size_t kKeptRequestsPerThread = 4;
inline constexpr size_t kLargestKeptRequestBytes = size_t(256) << 10;

}  // namespace vorn::runtime
