#include "platform/ioreport/library/channels.h"

#include <vector>

#include "platform/ioreport/ioreport.h"
#include "platform/ioreport/library/device_model.h"

namespace vorn::ioreport {
namespace {

using Values = std::vector<int64_t>;

struct ChannelDefinition {
  const char* group;
  const char* subgroup;
  const char* name;
  int32_t format;
  std::vector<const char*> states;  // state channels only
  Values (*values)(const DeviceReading& reading);
};

// Nothing on this machine slows the engine down, so the throttle channels
// spend all their time in state 0.
Values not_throttled(const DeviceReading& r) { return {r.elapsed_ns, 0}; }

const std::vector<ChannelDefinition>& channel_table() {
  static const std::vector<ChannelDefinition> table = {
      {"Energy Model", "", "ANE", kFormatSimple, {},
       [](const DeviceReading& r) { return Values{r.energy_picojoules}; }},
      {"SoC Stats", "DCS BW", "ANE0 RD+WR", kFormatState,
       {"IDLE", "BW1", "BW2", "BW3", "BW4", "BW5", "BW6", "BW7"},
       [](const DeviceReading& r) { return Values(r.bandwidth_residency_ns.begin(), r.bandwidth_residency_ns.end()); }},
      {"PMP", "Throttle", "ANE THROTTLE", kFormatState, {"NONE", "THROTTLED"}, not_throttled},
      {"PMP", "Throttle", "SOC THROTTLE", kFormatState, {"NONE", "THROTTLED"}, not_throttled},
  };
  return table;
}

// The channel dictionary of a definition, with values when `values` is given.
cf::TypeRef make_channel(const ChannelDefinition& d, const Values* values) {
  cf::OwnedMutableDictionary channel(cf::dictionary_create_mutable());
  auto set_string = [&](const char* key, const char* text) {
    cf::Owned<cf::String> s(cf::string_create(text));
    cf::dictionary_set(channel.get(), key, s.get());
  };
  auto set_numbers = [&](const char* key, const Values& numbers) {
    std::vector<cf::Owned<cf::Number>> owned;
    std::vector<cf::TypeRef> items;
    for (int64_t n : numbers) {
      owned.emplace_back(cf::number_create(n));
      items.push_back(owned.back().get());
    }
    cf::Owned<cf::Array> array(cf::array_create(items));
    cf::dictionary_set(channel.get(), key, array.get());
  };
  set_string(kGroupKey, d.group);
  set_string(kSubGroupKey, d.subgroup);
  set_string(kChannelNameKey, d.name);
  cf::Owned<cf::Number> format(cf::number_create(d.format));
  cf::dictionary_set(channel.get(), kFormatKey, format.get());
  if (d.format == kFormatState) {
    std::vector<cf::Owned<cf::String>> owned;
    std::vector<cf::TypeRef> names;
    for (const char* state : d.states) {
      owned.emplace_back(cf::string_create(state));
      names.push_back(owned.back().get());
    }
    cf::Owned<cf::Array> array(cf::array_create(names));
    cf::dictionary_set(channel.get(), kStateNamesKey, array.get());
  }
  if (values) set_numbers(kValuesKey, *values);
  return channel.release();
}

// {kChannelsKey: channels}; takes over the references in `channels`.
cf::DictionaryRef channel_list(std::vector<cf::TypeRef> channels) {
  cf::Owned<cf::Array> array(cf::array_create(channels));
  for (cf::TypeRef c : channels) cf::release(c);
  cf::MutableDictionaryRef list = cf::dictionary_create_mutable();
  cf::dictionary_set(list, kChannelsKey, array.get());
  return list;
}

const ChannelDefinition* definition_of(cf::TypeRef channel) {
  const std::string group = cf::string_text(cf::dictionary_value(channel, kGroupKey));
  const std::string name = cf::string_text(cf::dictionary_value(channel, kChannelNameKey));
  for (const ChannelDefinition& d : channel_table()) {
    if (group == d.group && name == d.name) return &d;
  }
  return nullptr;
}

Values values_of(cf::TypeRef channel) {
  Values values;
  cf::TypeRef array = cf::dictionary_value(channel, kValuesKey);
  for (size_t i = 0; i < cf::array_count(array); ++i) values.push_back(cf::number_value(cf::array_value(array, i)));
  return values;
}

}  // namespace

cf::DictionaryRef copy_channels(const std::string& group, const std::string& subgroup) {
  std::vector<cf::TypeRef> channels;
  for (const ChannelDefinition& d : channel_table()) {
    if (group == d.group && (subgroup.empty() || subgroup == d.subgroup)) channels.push_back(make_channel(d, nullptr));
  }
  return channels.empty() ? nullptr : channel_list(std::move(channels));
}

cf::DictionaryRef sample_channels(cf::TypeRef subscribed) {
  const DeviceReading reading = read_device();
  cf::TypeRef legends = cf::dictionary_value(subscribed, kChannelsKey);
  std::vector<cf::TypeRef> channels;
  for (size_t i = 0; i < cf::array_count(legends); ++i) {
    if (const ChannelDefinition* d = definition_of(cf::array_value(legends, i))) {
      const Values values = d->values(reading);
      channels.push_back(make_channel(*d, &values));
    }
  }
  return channel_list(std::move(channels));
}

cf::DictionaryRef delta_of_samples(cf::TypeRef before, cf::TypeRef after) {
  cf::TypeRef earlier = cf::dictionary_value(before, kChannelsKey);
  cf::TypeRef later = cf::dictionary_value(after, kChannelsKey);
  std::vector<cf::TypeRef> channels;
  for (size_t i = 0; i < cf::array_count(later); ++i) {
    cf::TypeRef channel = cf::array_value(later, i);
    const ChannelDefinition* d = definition_of(channel);
    for (size_t j = 0; d && j < cf::array_count(earlier); ++j) {
      if (definition_of(cf::array_value(earlier, j)) != d) continue;
      Values values = values_of(channel);
      const Values old = values_of(cf::array_value(earlier, j));
      for (size_t k = 0; k < values.size() && k < old.size(); ++k) values[k] -= old[k];
      channels.push_back(make_channel(*d, &values));
      break;
    }
  }
  return channel_list(std::move(channels));
}

}  // namespace vorn::ioreport
