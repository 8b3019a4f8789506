// The channels the counter library reports, grouped as the reporting library
// groups them, and their samples. A channel is a dictionary: its group,
// subgroup, name and format, plus its values in a sample (a value for a simple
// channel, residencies for a state channel).
#pragma once

#include <string>

#include "platform/foundation/core_foundation.h"

namespace vorn::ioreport {

// Channel dictionary keys (short enough to stay in std::string's own storage).
inline constexpr const char* kGroupKey = "group";
inline constexpr const char* kSubGroupKey = "subgroup";
inline constexpr const char* kChannelNameKey = "name";
inline constexpr const char* kFormatKey = "format";
inline constexpr const char* kStateNamesKey = "states";
inline constexpr const char* kChannelIdKey = "id";     // the channel's place in the library's table
inline constexpr const char* kValuesKey = "values";  // one number, or one residency per state

// {kChannelsKey: [channel, ...]} for the group (and subgroup, when not
// empty); null when none matches.
cf::DictionaryRef copy_channels(const std::string& group, const std::string& subgroup);

// The subscribed channels with their current values.
cf::DictionaryRef sample_channels(cf::TypeRef subscribed);

// Each channel of `after` with its values less those of the same channel in
// `before`; channels without a counterpart are left out.
cf::DictionaryRef delta_of_samples(cf::TypeRef before, cf::TypeRef after);

}  // namespace vorn::ioreport
