/*
 * Keeps, for each thread, a ring of up to kKeptRequestsPerThread requests, each stored with the
 * surface lists and classes it was made for. find_kept_request scans the ring for an exact match.
 * keep_request writes over the slot at oldest and then advances it, so entries are replaced in the
 * order they were kept. Nothing is locked, because each thread sees only its own thread_local
 * ring.
 */
#include "runtime/kept_requests.h"

#include <algorithm>
#include <array>

namespace vorn::runtime {
namespace {

using iosurface::SurfaceRef;

struct KeptRequest {
  std::vector<SurfaceRef> inputs, outputs;
  RequestClasses classes;
  foundation::Id request;
};

// Compares the surfaces element by element and checks the counts first, so the same surfaces in
// another order do not match.
bool same(const std::vector<SurfaceRef>& kept, SurfaceList given) {
  return kept.size() == given.size && std::equal(kept.begin(), kept.end(), given.begin());
}

struct ThreadRequests {
  std::array<KeptRequest, kKeptRequestsPerThread> kept;
  size_t oldest = 0;
};
// Released when the thread ends, which drops the surfaces they retain.
thread_local ThreadRequests thread_requests;

}  // namespace

foundation::Id find_kept_request(SurfaceList inputs, SurfaceList outputs, RequestClasses classes) {
  for (const KeptRequest& k : thread_requests.kept) {
    if (k.request && k.classes.request == classes.request && k.classes.wrapper == classes.wrapper &&
        same(k.inputs, inputs) && same(k.outputs, outputs)) {
      return k.request;
    }
  }
  return nullptr;
}

void keep_request(SurfaceList inputs, SurfaceList outputs, RequestClasses classes, foundation::Id request) {
  size_t bytes = 0;
  for (SurfaceRef s : inputs) bytes += iosurface::alloc_size(s);
  for (SurfaceRef s : outputs) bytes += iosurface::alloc_size(s);
  // A request whose surfaces together hold more than the limit is not kept, and both the ring and
  // oldest stay as they were.
  if (bytes > kLargestKeptRequestBytes) return;
  ThreadRequests& t = thread_requests;
  t.kept[t.oldest] = {{inputs.begin(), inputs.end()}, {outputs.begin(), outputs.end()}, classes, std::move(request)};
  t.oldest = (t.oldest + 1) % kKeptRequestsPerThread;
}

}  // namespace vorn::runtime
