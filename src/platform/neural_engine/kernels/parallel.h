// The engine's fixed worker pool: the engine stands in for a device with its
// own compute units, so it may run kernels on a few threads of its own. The
// pool starts on first use and serves any number of concurrent callers.
#pragma once

#include <cstddef>
#include <functional>

namespace vorn::neural_engine {

// Calls fn(begin, end) over [0, count) in chunks of at least `grain` items,
// on the pool and the calling thread; returns when every chunk is done.
// Exceptions thrown by fn are rethrown in the caller (the first one).
void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& fn);

// Number of threads that work on one parallel_for (pool plus caller).
size_t parallel_width();

}  // namespace vorn::neural_engine
