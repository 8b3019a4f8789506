#include "runtime/counters.h"

#include <atomic>
#include <mutex>

namespace vorn::runtime {

namespace {
std::once_flag init_flag;
std::atomic<bool> initialised{false};
std::atomic<bool> available{false};
}  // namespace

// No counter source exists on this machine yet, so initialisation finds no
// subscription and the counters stay unavailable for the life of the process.
void counters_init_once() {
  std::call_once(init_flag, [] {
    available.store(false);
    initialised.store(true);
  });
}

bool counters_initialised() { return initialised.load(); }

bool counters_available() { return available.load(); }

CounterSamples counters_sample() { return {}; }

// Without subscriptions there is nothing to reduce: no bandwidth channel was
// seen, so the figures stay as the caller left them.
void counters_compute(const CounterSamples& before, const CounterSamples& after, AneHwStats* stats) {
  if (stats) stats->available = 0;
}

}  // namespace vorn::runtime
