// The engine's fixed worker pool: the engine stands in for a device with its
// own compute units, so it may run kernels on a few threads of its own. The
// pool starts on first use and serves any number of concurrent callers.
#pragma once

#include <cstddef>
#include <type_traits>

namespace vorn::neural_engine {

// A callable fn(begin, end) borrowed for one parallel_for: unlike a
// std::function it never copies the callable, so handing over a lambda costs
// no allocation. It must outlive the call, as a lambda argument does.
class ChunkFn {
 public:
  template <class Fn, class = std::enable_if_t<!std::is_same_v<std::decay_t<Fn>, ChunkFn>>>
  ChunkFn(Fn&& fn)  // implicit, so that a lambda converts at the call
      : callable_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* callable, size_t begin, size_t end) {
          (*static_cast<std::remove_reference_t<Fn>*>(callable))(begin, end);
        }) {}
  void operator()(size_t begin, size_t end) const { call_(callable_, begin, end); }

 private:
  void* callable_;
  void (*call_)(void*, size_t, size_t);
};

// Calls fn(begin, end) over [0, count) in chunks of at least `grain` items,
// on the pool and the calling thread; returns when every chunk is done.
// Exceptions thrown by fn are rethrown in the caller (the first one).
void parallel_for(size_t count, size_t grain, ChunkFn fn);

// Number of threads that work on one parallel_for (pool plus caller).
size_t parallel_width();

}  // namespace vorn::neural_engine
