// The counter model of the software Neural Engine: turns the engine's running
// totals (bytes moved, operations, busy time) into what the counters report,
// an energy count and the time spent in each memory-bandwidth state.
#pragma once

#include <array>
#include <cstdint>

#include "platform/ioreport/ioreport.h"

namespace vorn::ioreport {

// Energy model, in picojoules (the unit of the "ANE" energy counter):
// moving a byte between memory and the engine costs about what an LPDDR-class
// DRAM access does (2.5 pJ per bit), and one fp16 operation on a multiply-add
// array about half a picojoule (a multiply-add counts as two operations).
inline constexpr uint64_t kPicojoulesPerByte = 20;
inline constexpr uint64_t kOperationsPerPicojoule = 2;

// Bandwidth states: state 0 is idle (the engine was not evaluating); while it
// evaluates, the state follows the bandwidth it achieved, doubling from state
// to state: state 1 below 1/128 GB/s (about 8 MB/s), state 2 up to 1/64 GB/s
// ... state 14 up to 64 GB/s, and state 15 beyond. The span covers what this
// engine reaches from instrumented builds (a few MB/s) to large elementwise
// operations on wide vector units; a compute-bound convolution sits several
// states below a memory-bound operation at any speed.
inline constexpr int kBandwidthStates = 16;
inline constexpr double kFirstStateLimitBytesPerNs = 1.0 / 128;  // 1 byte/ns = 1 GB/s

// The busy state (1 to kBandwidthStates - 1) of moving `bytes` in `busy_ns`.
int bandwidth_state(uint64_t bytes, uint64_t busy_ns);

struct DeviceReading {
  int64_t energy_picojoules = 0;  // since the counters started
  int64_t elapsed_ns = 0;         // since the counters started
  std::array<int64_t, kBandwidthStates> bandwidth_residency_ns{};  // sums to elapsed_ns
};

void attach_device(ActivityReader reader);
// Brings the residencies up to now and reads the counters. The first reading
// starts them: what the device did before is not counted. Thread-safe.
DeviceReading read_device();

}  // namespace vorn::ioreport
