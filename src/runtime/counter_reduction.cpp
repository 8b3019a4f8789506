// Two samples reduced to the figures of one execution: the ANE's memory
// bandwidth states, its energy counter and the time spent throttled.
#include <string>

#include "runtime/counters.h"

namespace vorn::runtime {
namespace {

// Channel and subgroup names are compared as C strings of at most 63 bytes.
constexpr size_t kNameBytes = 63;

struct Reduction {
  const IOReportFunctions& f;
  AneHwStats* stats;
  bool bandwidth_found = false;

  // State 0 counts as not busy: utilisation is the share of residency in
  // states 1 and up, and the average and peak are state indices.
  void bandwidth(cf::DictionaryRef channel, int32_t states) {
    int64_t total = f.state_get_residency(channel, 0), busy = 0;
    double weighted = 0;
    int32_t peak = 0;
    for (int32_t k = 1; k < states; ++k) {
      const int64_t y = f.state_get_residency(channel, k);
      total += y;
      busy += y;
      weighted += double(k) * double(y);
      if (y != 0) peak = k;
    }
    if (total == 0) return;
    stats->ane_bw_utilization = float(busy) / float(total);
    stats->avg_bw_state = float(weighted / double(total));
    stats->peak_bw_state = peak;
    bandwidth_found = true;
  }

  void channel(cf::DictionaryRef channel) {
    const int32_t format = f.channel_get_format(channel);
    const std::string name = cf::string_text(f.channel_get_channel_name(channel), kNameBytes);
    const std::string subgroup = cf::string_text(f.channel_get_sub_group(channel), kNameBytes);
    if (format == ioreport::kFormatSimple && name == "ANE") {
      stats->ane_energy_units = f.simple_get_integer_value(channel, 0);
    } else if (format == ioreport::kFormatState) {
      const int32_t states = f.state_get_count(channel);
      if (name == "ANE0 RD+WR" && subgroup == "DCS BW" && states >= 1) bandwidth(channel, states);
      if (name.find("THROTTLE") != std::string::npos) {
        for (int32_t k = 1; k < states; ++k) stats->throttle_ns += uint64_t(f.state_get_residency(channel, k));
      }
    }
  }
};

}  // namespace

void reduce_counter_samples(const IOReportFunctions& functions, CounterSamples before, CounterSamples after,
                            AneHwStats* stats) {
  if (!stats || before.samples.size() != after.samples.size()) return;
  Reduction reduction{functions, stats};
  for (size_t i = 0; i < before.samples.size(); ++i) {
    if (!before.samples[i] || !after.samples[i]) continue;
    cf::Owned<cf::Dictionary> delta(
        functions.create_samples_delta(before.samples[i].get(), after.samples[i].get(), nullptr));
    if (!delta) continue;
    cf::TypeRef channels = cf::dictionary_value(delta.get(), ioreport::kChannelsKey);
    for (size_t c = 0; c < cf::array_count(channels); ++c) {
      if (cf::DictionaryRef channel = cf::as_dictionary(cf::array_value(channels, c))) reduction.channel(channel);
    }
  }
  stats->available = reduction.bandwidth_found ? 1 : 0;
}

}  // namespace vorn::runtime
