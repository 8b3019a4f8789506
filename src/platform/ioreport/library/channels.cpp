/*
 * Defines a fixed table of four counter channels and builds the dictionaries that describe, sample
 * and subtract them. copy_channels filters the table by group and subgroup and returns channels
 * with no values. sample_channels reads the device model once and fills in values for each
 * subscribed channel it recognises by id. delta_of_samples pairs the channels of two samples by id
 * and subtracts their values element by element. Every channel dictionary comes from make_channel,
 * using a Legend cached once per process, and channel_list wraps the built channels under
 * kChannelsKey, taking over their references.
 */
#include "platform/ioreport/library/channels.h"

#include <vector>

#include "platform/ioreport/ioreport.h"
#include "platform/ioreport/library/device_model.h"

namespace vorn::ioreport {
namespace {

using Values = std::vector<int64_t>;

// One row of the channel table: the strings shown in each dictionary, the format, the state names
// (empty for simple channels) and a function that picks this channel's numbers out of one device
// reading. For a state channel that function returns one number per state name, as both throttle
// rows do with two.
struct ChannelDefinition {
  const char* group;
  const char* subgroup;
  const char* name;
  int32_t format;
  std::vector<std::string> states;  // state channels only
  Values (*values)(const DeviceReading& reading);
};

// Nothing on this machine slows the engine down, so the throttle channels
// spend all their time in state 0.
Values not_throttled(const DeviceReading& r) { return {r.elapsed_ns, 0}; }

// "IDLE", then "BW1" to the highest state.
std::vector<std::string> bandwidth_state_names() {
  std::vector<std::string> names = {"IDLE"};
  // With kBandwidthStates at 16 this yields IDLE, BW1 to BW15, one name per slot of
  // bandwidth_residency_ns.
  for (int k = 1; k < kBandwidthStates; ++k) names.push_back("BW" + std::to_string(k));
  return names;
}

// Built on first call as a function-local static. An entry's position is its channel id, so
// reordering entries changes the ids written into dictionaries and matched by index_of.
const std::vector<ChannelDefinition>& channel_table() {
  static const std::vector<ChannelDefinition> table = {
      {"Energy Model", "", "ANE", kFormatSimple, {},
       [](const DeviceReading& r) { return Values{r.energy_picojoules}; }},
      {"SoC Stats", "DCS BW", "ANE0 RD+WR", kFormatState, bandwidth_state_names(),
       [](const DeviceReading& r) { return Values(r.bandwidth_residency_ns.begin(), r.bandwidth_residency_ns.end()); }},
      {"PMP", "Throttle", "ANE THROTTLE", kFormatState, {"NONE", "THROTTLED"}, not_throttled},
      {"PMP", "Throttle", "SOC THROTTLE", kFormatState, {"NONE", "THROTTLED"}, not_throttled},
  };
  return table;
}

// The unchanging part of each channel, made once and shared by every channel
// dictionary (sampling then allocates little more than the values).
struct Legend {
  cf::Owned<cf::String> group, subgroup, name;
  cf::Owned<cf::Number> format, id;
  // Stays null for simple channels, so make_channel adds no kStateNamesKey to them.
  cf::Owned<cf::Array> states;
};

const std::vector<Legend>& legends() {
  static const std::vector<Legend> all = [] {
    std::vector<Legend> made;
    const auto& table = channel_table();
    for (size_t i = 0; i < table.size(); ++i) {
      const ChannelDefinition& d = table[i];
      // names owns each created string while items passes its raw pointer to array_create. The
      // owners drop their references when names leaves scope at the end of the iteration.
      std::vector<cf::Owned<cf::String>> names;
      std::vector<cf::TypeRef> items;
      for (const std::string& state : d.states) {
        names.emplace_back(cf::string_create(state));
        items.push_back(names.back().get());
      }
      // The id is the table index i, stored as a number so index_of can map a dictionary back to
      // its row.
      made.push_back({cf::Owned<cf::String>(cf::string_create(d.group)),
                      cf::Owned<cf::String>(cf::string_create(d.subgroup)),
                      cf::Owned<cf::String>(cf::string_create(d.name)),
                      cf::Owned<cf::Number>(cf::number_create(d.format)),
                      cf::Owned<cf::Number>(cf::number_create(int64_t(i))),
                      cf::Owned<cf::Array>(d.format == kFormatState ? cf::array_create(items) : nullptr)});
    }
    return made;
  }();
  return all;
}

// The channel dictionary of table entry `index`, with values when given.
cf::TypeRef make_channel(size_t index, const Values* values) {
  // index must be a valid table position. Callers take it from a loop over the table or from
  // index_of, which rejects ids out of range.
  const Legend& legend = legends()[index];
  // Owned until release() below hands the reference to the caller, which passes it on to
  // channel_list.
  cf::OwnedMutableDictionary channel(cf::dictionary_create_mutable());
  channel->entries.reserve(7);
  cf::dictionary_set(channel.get(), kGroupKey, legend.group.get());
  cf::dictionary_set(channel.get(), kSubGroupKey, legend.subgroup.get());
  cf::dictionary_set(channel.get(), kChannelNameKey, legend.name.get());
  cf::dictionary_set(channel.get(), kFormatKey, legend.format.get());
  cf::dictionary_set(channel.get(), kChannelIdKey, legend.id.get());
  if (legend.states) cf::dictionary_set(channel.get(), kStateNamesKey, legend.states.get());
  if (values) {
    std::vector<cf::TypeRef> numbers;
    numbers.reserve(values->size());
    for (int64_t n : *values) numbers.push_back(cf::number_create(n));
    cf::Owned<cf::Array> array(cf::array_create(numbers));
    // The references from number_create are dropped once the array has been built from them.
    for (cf::TypeRef n : numbers) cf::release(n);
    cf::dictionary_set(channel.get(), kValuesKey, array.get());
  }
  return channel.release();
}

// {kChannelsKey: channels}; takes over the references in `channels`.
cf::DictionaryRef channel_list(std::vector<cf::TypeRef> channels) {
  cf::Owned<cf::Array> array(cf::array_create(channels));
  // The array is built before the caller's references are dropped, so the entries of channels must
  // not be used after this call.
  for (cf::TypeRef c : channels) cf::release(c);
  cf::MutableDictionaryRef list = cf::dictionary_create_mutable();
  cf::dictionary_set(list, kChannelsKey, array.get());
  return list;
}

// The table entry a channel dictionary stands for, or -1.
int64_t index_of(cf::TypeRef channel) {
  // A channel without a usable id gets the fallback -1. An id of 7 with four table rows also gives
  // -1.
  const int64_t index = cf::number_value(cf::dictionary_value(channel, kChannelIdKey), -1);
  return index >= 0 && size_t(index) < channel_table().size() ? index : -1;
}

Values values_of(cf::TypeRef channel) {
  Values values;
  cf::TypeRef array = cf::dictionary_value(channel, kValuesKey);
  // Collects the numbers in stored order. The count is whatever the dictionary holds, not what the
  // table defines.
  for (size_t i = 0; i < cf::array_count(array); ++i) values.push_back(cf::number_value(cf::array_value(array, i)));
  return values;
}

}  // namespace

cf::DictionaryRef copy_channels(const std::string& group, const std::string& subgroup) {
  std::vector<cf::TypeRef> channels;
  const auto& table = channel_table();
  for (size_t i = 0; i < table.size(); ++i) {
    // An empty subgroup matches every subgroup of the group. Group "PMP" with "" returns both
    // throttle channels, and with "Throttle" the same two. Group "PMP" with "DCS BW" returns none.
    if (group == table[i].group && (subgroup.empty() || subgroup == table[i].subgroup))
      channels.push_back(make_channel(i, nullptr));
  }
  // Null rather than an empty list when nothing matches.
  return channels.empty() ? nullptr : channel_list(std::move(channels));
}

cf::DictionaryRef sample_channels(cf::TypeRef subscribed) {
  // One reading per sample, so every channel in it reflects the same moment. The reading also
  // advances the residency accounting.
  const DeviceReading reading = read_device();
  cf::TypeRef subscribed_channels = cf::dictionary_value(subscribed, kChannelsKey);
  std::vector<cf::TypeRef> channels;
  for (size_t i = 0; i < cf::array_count(subscribed_channels); ++i) {
    const int64_t index = index_of(cf::array_value(subscribed_channels, i));
    // Channels with an unknown id are dropped silently, so the result can be shorter than the
    // subscription.
    if (index < 0) continue;
    const Values values = channel_table()[size_t(index)].values(reading);
    channels.push_back(make_channel(size_t(index), &values));
  }
  return channel_list(std::move(channels));
}

cf::DictionaryRef delta_of_samples(cf::TypeRef before, cf::TypeRef after) {
  cf::TypeRef earlier = cf::dictionary_value(before, kChannelsKey);
  cf::TypeRef later = cf::dictionary_value(after, kChannelsKey);
  std::vector<cf::TypeRef> channels;
  for (size_t i = 0; i < cf::array_count(later); ++i) {
    cf::TypeRef channel = cf::array_value(later, i);
    const int64_t index = index_of(channel);
    // Checking index >= 0 in the loop condition skips the search for unrecognised channels. Only
    // the first earlier channel with the same id is used, because break stops after it.
    for (size_t j = 0; index >= 0 && j < cf::array_count(earlier); ++j) {
      if (index_of(cf::array_value(earlier, j)) != index) continue;
      Values values = values_of(channel);
      const Values old = values_of(cf::array_value(earlier, j));
      // Subtracts up to the shorter length, so extra later values keep their absolute value.
      // Residencies {500, 300} after and {200, 100} before give {300, 200}.
      for (size_t k = 0; k < values.size() && k < old.size(); ++k) values[k] -= old[k];
      channels.push_back(make_channel(size_t(index), &values));
      break;
    }
  }
  return channel_list(std::move(channels));
}

}  // namespace vorn::ioreport
