// The counter library's interface: the ten reporting calls that the runtime
// resolves by name from the shared object, and the one extra entry point
// through which this machine's counter library is connected to the software
// Neural Engine whose activity it reports.
//
// Objects pass as CoreFoundation stand-ins (core_foundation.h). Copy and
// Create calls return an object the caller releases; Get calls return one that
// the channel owns.
#pragma once

#include <cstdint>

#include "platform/foundation/core_foundation.h"

namespace vorn::ioreport {

// Found next to the module that holds the runtime, or through the loader path.
inline constexpr const char* kLibraryName = "libvorn_ioreport.so";

// Channel formats.
inline constexpr int32_t kFormatSimple = 1;  // one integer value
inline constexpr int32_t kFormatState = 2;   // a residency per state

// The key of the channel array in a channel list, a sample and a delta.
inline constexpr const char* kChannelsKey = "IOReportChannels";

// The channels of a group (subgroup null: all of them), or null when the
// group has none. The three integers are reserved (0).
using CopyChannelsInGroupFn = cf::DictionaryRef (*)(cf::StringRef group, cf::StringRef subgroup, uint64_t,
                                                    uint64_t, uint64_t);
// A subscription to a channel list; *subscribed receives the channels it
// covers. The first and the last two arguments are reserved (null, 0, null).
using CreateSubscriptionFn = cf::TypeRef (*)(const void*, cf::MutableDictionaryRef channels,
                                             cf::MutableDictionaryRef* subscribed, uint64_t, cf::TypeRef);
// The current values of the subscribed channels (the last argument is reserved).
using CreateSamplesFn = cf::DictionaryRef (*)(cf::TypeRef subscription, cf::MutableDictionaryRef subscribed,
                                              cf::TypeRef);
// What changed from one sample to a later one, channel by channel.
using CreateSamplesDeltaFn = cf::DictionaryRef (*)(cf::DictionaryRef before, cf::DictionaryRef after, cf::TypeRef);
using ChannelGetFormatFn = int32_t (*)(cf::DictionaryRef channel);
using ChannelGetNameFn = cf::StringRef (*)(cf::DictionaryRef channel);
using SimpleGetIntegerValueFn = int64_t (*)(cf::DictionaryRef channel, int32_t index);
using StateGetCountFn = int32_t (*)(cf::DictionaryRef channel);
using StateGetResidencyFn = int64_t (*)(cf::DictionaryRef channel, int32_t state);

// What the device has done since the process started.
struct DeviceActivity {
  uint64_t bytes_moved = 0;
  uint64_t operations = 0;
  uint64_t busy_ns = 0;
};
using ActivityReader = void (*)(DeviceActivity* activity);
// extern "C" void VornIOReportAttachDevice(ActivityReader reader): the device
// whose activity the counters report; until one is attached they stay idle.
inline constexpr const char* kAttachDeviceSymbol = "VornIOReportAttachDevice";
using AttachDeviceFn = void (*)(ActivityReader reader);

}  // namespace vorn::ioreport
