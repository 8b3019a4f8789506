// The hardware counters that can bracket one execution. The counter source is
// reached through these calls only; until one is wired in, the counters are
// unavailable and executions report stats->available = 0.
#pragma once

#include <memory>
#include <vector>

#include "runtime/ane_program.h"

namespace vorn::runtime {

// One sample per subscription, in subscription order (entries may be null).
struct CounterSamples {
  std::vector<std::shared_ptr<const void>> samples;
};

// Subscribes once per process; later calls return at once.
void counters_init_once();
// Whether counters_init_once has run in this process.
bool counters_initialised();
// Whether the subscription found counters; false before initialisation.
bool counters_available();
CounterSamples counters_sample();
// Reduces two samples to the figures of *stats and sets stats->available.
void counters_compute(const CounterSamples& before, const CounterSamples& after, AneHwStats* stats);

}  // namespace vorn::runtime
