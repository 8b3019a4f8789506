// The counter library's exported calls. Everything else in the shared object
// is hidden; no exception leaves it (a failure returns null or zero).
#include <exception>

#include "platform/ioreport/ioreport.h"
#include "platform/ioreport/library/channels.h"
#include "platform/ioreport/library/device_model.h"

// Gives each marked function C linkage and default visibility, so dlsym can find it by its
// unmangled name.
#define VORN_IOREPORT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vorn::ioreport {
namespace {

// A subscription only has to be told apart from other objects: the channels
// it covers travel beside it as the subscribed dictionary.
class Subscription final : public cf::Opaque {};

// Runs f and turns any std::exception into the given failure value, keeping f's own return type.
// Other exceptions are not caught, and because the function is noexcept they end the process.
template <class F>
auto guarded(F f, decltype(f()) failure) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return failure;
  }
}

cf::TypeRef channel_value(cf::DictionaryRef channel, const char* key) { return cf::dictionary_value(channel, key); }

}  // namespace
}  // namespace vorn::ioreport

using namespace vorn;
using namespace vorn::ioreport;

VORN_IOREPORT_EXPORT void VornIOReportAttachDevice(ActivityReader reader) { attach_device(reader); }

// The three trailing integers are accepted and ignored. An unknown group yields null through
// copy_channels.
VORN_IOREPORT_EXPORT cf::DictionaryRef IOReportCopyChannelsInGroup(cf::StringRef group, cf::StringRef subgroup,
                                                                   uint64_t, uint64_t, uint64_t) {
  return guarded([&] { return copy_channels(cf::string_text(group), cf::string_text(subgroup)); }, nullptr);
}

VORN_IOREPORT_EXPORT cf::TypeRef IOReportCreateSubscription(const void*, cf::MutableDictionaryRef channels,
                                                            cf::MutableDictionaryRef* subscribed, uint64_t,
                                                            cf::TypeRef) {
  return guarded(
      [&]() -> cf::TypeRef {
        // An input without channels gives null and leaves *subscribed untouched. Otherwise
        // *subscribed gets a mutable copy of the channel list, and later samples are built from
        // that copy.
        if (cf::array_count(cf::dictionary_value(channels, kChannelsKey)) == 0) return nullptr;
        if (subscribed) *subscribed = cf::dictionary_mutable_copy(channels);
        read_device();  // the counters start with the first subscription
        return new Subscription;
      },
      nullptr);
}

VORN_IOREPORT_EXPORT cf::DictionaryRef IOReportCreateSamples(cf::TypeRef subscription,
                                                             cf::MutableDictionaryRef subscribed, cf::TypeRef) {
  // Only checks that subscription is some opaque object, not which subscription it is. The
  // channels to sample come from subscribed.
  if (!subscription || subscription->kind() != cf::Kind::opaque || !subscribed) return nullptr;
  return guarded([&] { return sample_channels(subscribed); }, nullptr);
}

VORN_IOREPORT_EXPORT cf::DictionaryRef IOReportCreateSamplesDelta(cf::DictionaryRef before, cf::DictionaryRef after,
                                                                  cf::TypeRef) {
  // Both samples must be dictionaries before any channel lookup is attempted.
  if (!cf::as_dictionary(before) || !cf::as_dictionary(after)) return nullptr;
  return guarded([&] { return delta_of_samples(before, after); }, nullptr);
}

VORN_IOREPORT_EXPORT int32_t IOReportChannelGetFormat(cf::DictionaryRef channel) {
  return int32_t(cf::number_value(channel_value(channel, kFormatKey)));
}

VORN_IOREPORT_EXPORT cf::StringRef IOReportChannelGetChannelName(cf::DictionaryRef channel) {
  return cf::as_string(channel_value(channel, kChannelNameKey));
}

VORN_IOREPORT_EXPORT cf::StringRef IOReportChannelGetSubGroup(cf::DictionaryRef channel) {
  return cf::as_string(channel_value(channel, kSubGroupKey));
}

// The value of a simple channel; `index` is reserved (0).
VORN_IOREPORT_EXPORT int64_t IOReportSimpleGetIntegerValue(cf::DictionaryRef channel, int32_t index) {
  // index is ignored and the first element of the values array is returned. Any non-simple channel
  // gives 0.
  if (IOReportChannelGetFormat(channel) != kFormatSimple) return 0;
  return cf::number_value(cf::array_value(channel_value(channel, kValuesKey), 0));
}

VORN_IOREPORT_EXPORT int32_t IOReportStateGetCount(cf::DictionaryRef channel) {
  if (IOReportChannelGetFormat(channel) != kFormatState) return 0;
  // Counts the state names, which for the bandwidth channel is kBandwidthStates.
  return int32_t(cf::array_count(channel_value(channel, kStateNamesKey)));
}

VORN_IOREPORT_EXPORT int64_t IOReportStateGetResidency(cf::DictionaryRef channel, int32_t state) {
  // A negative state returns 0 before indexing. States past the end are left to array_value.
  if (IOReportChannelGetFormat(channel) != kFormatState || state < 0) return 0;
  return cf::number_value(cf::array_value(channel_value(channel, kValuesKey), size_t(state)));
}
