#include "platform/ioreport/library/device_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace vorn::ioreport {
namespace {

std::atomic<ActivityReader> attached{nullptr};

// The residencies are integrated between readings: each reading gives the
// time since the previous one to the state of the bandwidth achieved in it
// (the engine's busy part) and to state 0 (the rest). Concurrent evaluations
// add up their busy time, so it is capped at the wall time that passed.
struct Accounting {
  bool started = false;
  uint64_t start_ns = 0, last_ns = 0;
  DeviceActivity start, last;
  std::array<int64_t, kBandwidthStates> residency{};
};

std::mutex accounting_mutex;
Accounting accounting;

uint64_t now_ns() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

DeviceActivity activity_now() {
  DeviceActivity activity;
  if (ActivityReader reader = attached.load()) reader(&activity);
  return activity;
}

}  // namespace

int bandwidth_state(uint64_t bytes, uint64_t busy_ns) {
  if (busy_ns == 0) return kBandwidthStates - 1;
  const double bytes_per_ns = double(bytes) / double(busy_ns);
  if (bytes_per_ns < kFirstStateLimitBytesPerNs) return 1;
  const int doublings = int(std::floor(std::log2(bytes_per_ns / kFirstStateLimitBytesPerNs)));
  return std::min(2 + doublings, kBandwidthStates - 1);
}

void attach_device(ActivityReader reader) { attached.store(reader); }

DeviceReading read_device() {
  std::lock_guard<std::mutex> lock(accounting_mutex);
  Accounting& a = accounting;
  const uint64_t now = now_ns();
  const DeviceActivity activity = activity_now();
  if (!a.started) {
    a.started = true;
    a.start_ns = a.last_ns = now;
    a.start = a.last = activity;
  }
  const uint64_t wall = now - a.last_ns;
  const uint64_t busy_total = activity.busy_ns - a.last.busy_ns;
  const uint64_t busy = std::min(busy_total, wall);
  if (busy > 0) a.residency[size_t(bandwidth_state(activity.bytes_moved - a.last.bytes_moved, busy_total))] += busy;
  a.residency[0] += int64_t(wall - busy);
  a.last_ns = now;
  a.last = activity;

  DeviceReading reading;
  const uint64_t bytes = activity.bytes_moved - a.start.bytes_moved;
  const uint64_t operations = activity.operations - a.start.operations;
  reading.energy_picojoules = int64_t(bytes * kPicojoulesPerByte + operations / kOperationsPerPicojoule);
  reading.elapsed_ns = int64_t(now - a.start_ns);
  reading.bandwidth_residency_ns = a.residency;
  return reading;
}

}  // namespace vorn::ioreport
