// The hardware counters that can bracket one execution: the reporting library
// opened at run time, its ten calls resolved by name, one subscription per
// counter group, and the reduction of two samples to AneHwStats. Without the
// library (or without any subscription) the counters are unavailable and
// executions report stats->available = 0.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/core_foundation.h"
#include "platform/ioreport/ioreport.h"
#include "runtime/ane_program.h"

namespace vorn::runtime {

// The library's calls, in the order they are resolved.
struct IOReportFunctions {
  ioreport::CopyChannelsInGroupFn copy_channels_in_group = nullptr;
  ioreport::CreateSubscriptionFn create_subscription = nullptr;
  ioreport::CreateSamplesFn create_samples = nullptr;
  ioreport::CreateSamplesDeltaFn create_samples_delta = nullptr;
  ioreport::ChannelGetFormatFn channel_get_format = nullptr;
  ioreport::ChannelGetNameFn channel_get_channel_name = nullptr;
  ioreport::ChannelGetNameFn channel_get_sub_group = nullptr;
  ioreport::SimpleGetIntegerValueFn simple_get_integer_value = nullptr;
  ioreport::StateGetCountFn state_get_count = nullptr;
  ioreport::StateGetResidencyFn state_get_residency = nullptr;
};

// One sample per subscription, in subscription order; an entry may be null.
struct CounterSamples {
  std::vector<cf::Owned<cf::Dictionary>> samples;
};

// Opens the library and subscribes, once per process (later calls return at
// once). Runs on the first request creation of an execution.
void ioreport_init();
// Whether ioreport_init has run in this process.
bool ioreport_initialised();
// Whether a subscription exists; false before initialisation.
bool ioreport_available();
CounterSamples ioreport_sample();
// Fills *stats from two sample lists and releases their samples.
void ioreport_compute_stats(CounterSamples before, CounterSamples after, AneHwStats* stats);

// The reduction behind ioreport_compute_stats, on any implementation of the calls.
void reduce_counter_samples(const IOReportFunctions& functions, CounterSamples before, CounterSamples after,
                            AneHwStats* stats);

// Where ioreport_init looks for the library, in order: the path given here
// (for tests, before initialisation; the only place looked at once set), the
// directory of the module that holds libvorn's runtime, the loader's path.
void ioreport_set_library_path(const std::string& path);
std::vector<std::string> ioreport_library_candidates();

}  // namespace vorn::runtime
