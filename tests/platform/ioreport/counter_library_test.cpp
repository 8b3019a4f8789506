// The counter library as the runtime sees it: opened by path, its ten calls
// resolved by name, and its channels driven by a device whose activity the
// test sets, so every figure can be worked out by hand.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/core_foundation.h"
#include "platform/ioreport/ioreport.h"

namespace vorn::test {
namespace {

// Global, so the library's callback and the test share one set of counters; the test only ever
// adds to it, so figures are read as deltas between samples.
ioreport::DeviceActivity device;  // what the fake device reports
// The callback handed to the library; each read copies the whole current activity.
void read_device(ioreport::DeviceActivity* activity) { *activity = device; }

struct Library {
  Library() {
    // RTLD_NOW resolves every symbol at load, so unresolved references fail here rather than at
    // the first call; on failure handle stays null and SetUp reports dlerror().
    handle = dlopen(VORN_IOREPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    copy_channels = symbol<ioreport::CopyChannelsInGroupFn>("IOReportCopyChannelsInGroup");
    subscribe = symbol<ioreport::CreateSubscriptionFn>("IOReportCreateSubscription");
    sample = symbol<ioreport::CreateSamplesFn>("IOReportCreateSamples");
    delta = symbol<ioreport::CreateSamplesDeltaFn>("IOReportCreateSamplesDelta");
    format = symbol<ioreport::ChannelGetFormatFn>("IOReportChannelGetFormat");
    name = symbol<ioreport::ChannelGetNameFn>("IOReportChannelGetChannelName");
    subgroup = symbol<ioreport::ChannelGetNameFn>("IOReportChannelGetSubGroup");
    value = symbol<ioreport::SimpleGetIntegerValueFn>("IOReportSimpleGetIntegerValue");
    states = symbol<ioreport::StateGetCountFn>("IOReportStateGetCount");
    residency = symbol<ioreport::StateGetResidencyFn>("IOReportStateGetResidency");
    // Registers read_device with the library, so its channels report whatever the test puts in
    // device.
    symbol<ioreport::AttachDeviceFn>(ioreport::kAttachDeviceSymbol)(&read_device);
  }
  template <class F>
  F symbol(const char* symbol_name) {
    // A symbol that cannot be found is recorded by name in missing, which SetUp requires to be
    // empty.
    auto f = reinterpret_cast<F>(dlsym(handle, symbol_name));
    if (!f) missing += std::string(symbol_name) + " ";
    return f;
  }
  void* handle = nullptr;
  std::string missing;
  ioreport::CopyChannelsInGroupFn copy_channels;
  ioreport::CreateSubscriptionFn subscribe;
  ioreport::CreateSamplesFn sample;
  ioreport::CreateSamplesDeltaFn delta;
  ioreport::ChannelGetFormatFn format;
  ioreport::ChannelGetNameFn name, subgroup;
  ioreport::SimpleGetIntegerValueFn value;
  ioreport::StateGetCountFn states;
  ioreport::StateGetResidencyFn residency;
};

Library& library() {
  // Function-local static: the library is opened and the device attached once per process, on
  // first use, and shared by every test.
  static Library l;
  return l;
}

class CounterLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library().handle, nullptr) << dlerror();
    ASSERT_EQ(library().missing, "");
  }
  // A null subgroup asks for the whole group; the caller owns the returned dictionary.
  static cf::DictionaryRef channels(const char* group, const char* subgroup = nullptr) {
    cf::Owned<cf::String> g(cf::string_create(group));
    cf::Owned<cf::String> s(subgroup ? cf::string_create(subgroup) : nullptr);
    return library().copy_channels(g.get(), s.get(), 0, 0, 0);
  }
  // "name/subgroup/format/states" for each channel of a list.
  static std::vector<std::string> describe(cf::TypeRef list) {
    std::vector<std::string> out;
    // Channels sit in an array under kChannelsKey, one channel dictionary per entry.
    cf::TypeRef array = cf::dictionary_value(list, ioreport::kChannelsKey);
    for (size_t i = 0; i < cf::array_count(array); ++i) {
      auto c = cf::as_dictionary(cf::array_value(array, i));
      out.push_back(cf::string_text(library().name(c)) + "/" + cf::string_text(library().subgroup(c)) + "/" +
                    std::to_string(library().format(c)) + "/" + std::to_string(library().states(c)));
    }
    return out;
  }
};

TEST_F(CounterLibrary, GroupsAndTheirChannels) {
  struct Case {
    const char* group;
    const char* subgroup;
    std::vector<std::string> expected;  // empty: no channel list at all
  };
  // An entry such as ANE0 RD+WR/DCS BW/2/16 reads channel name, subgroup, format 2 and 16 states;
  // GPU Stats, and PMP with the DCS BW subgroup, give no list at all.
  const Case cases[] = {
      {"Energy Model", nullptr, {"ANE//1/0"}},
      {"SoC Stats", nullptr, {"ANE0 RD+WR/DCS BW/2/16"}},
      {"SoC Stats", "DCS BW", {"ANE0 RD+WR/DCS BW/2/16"}},
      {"PMP", nullptr, {"ANE THROTTLE/Throttle/2/2", "SOC THROTTLE/Throttle/2/2"}},
      {"PMP", "DCS BW", {}},
      {"GPU Stats", nullptr, {}},
  };
  for (const Case& c : cases) {
    cf::Owned<cf::Dictionary> list(channels(c.group, c.subgroup));
    EXPECT_EQ(list == nullptr, c.expected.empty()) << c.group;
    EXPECT_EQ(describe(list.get()), c.expected) << c.group;
  }
  // Subscribing to an empty channel dictionary gives no subscription.
  cf::OwnedMutableDictionary empty(cf::dictionary_create_mutable());
  EXPECT_EQ(library().subscribe(nullptr, empty.get(), nullptr, 0, nullptr), nullptr);
}

// One subscription to every group, sampled around device activity the test
// makes up: the delta holds exactly the modelled figures.
TEST_F(CounterLibrary, DeltaOfTwoSamplesFollowsTheModel) {
  struct Subscribed {
    cf::Owned<cf::Object> subscription;
    cf::OwnedMutableDictionary channels;
  };
  std::vector<Subscribed> subscriptions;
  for (const char* group : {"Energy Model", "SoC Stats", "PMP"}) {
    cf::Owned<cf::Dictionary> list(channels(group));
    // The subscription is made from a mutable copy of the group's list; the library hands back the
    // channels it subscribed through subscribed, which this test then owns and samples with.
    cf::OwnedMutableDictionary copy(cf::dictionary_mutable_copy(list.get()));
    cf::MutableDictionaryRef subscribed = nullptr;
    cf::Owned<cf::Object> subscription(library().subscribe(nullptr, copy.get(), &subscribed, 0, nullptr));
    ASSERT_TRUE(subscription && subscribed) << group;
    subscriptions.push_back({std::move(subscription), cf::OwnedMutableDictionary(subscribed)});
  }
  // Sampling without a subscription gives no sample.
  EXPECT_EQ(library().sample(nullptr, subscriptions[0].channels.get(), nullptr), nullptr);

  struct Case {
    uint64_t bytes, operations, busy_ns;
    int state;  // the bandwidth state the busy time lands in
  };
  // busy_ns is 1 ms in every case, so the bytes give the rate per ms. 100000 bytes is 0.1 GB/s,
  // and being 12.8 times the first limit puts that limit at 7.8125 MB/s. 249000 bytes is 31.872
  // times, which stays in state 6 with the case at exactly 16 times.
  const Case cases[] = {
      {5'000, 0, 1'000'000, 1},                  // 5 MB/s: below the first limit
      {100'000, 0, 1'000'000, 5},                // 0.1 GB/s: 12.8 times the first limit
      {125'000, 3, 1'000'000, 6},                // 0.125 GB/s: exactly 16 times
      {249'000, 0, 1'000'000, 6},
      {1'000'000, 4'000'000, 1'000'000, 9},      // 1 GB/s
      {1'000'000'000, 0, 1'000'000, 15},         // 1000 GB/s: the highest state
  };
  for (const Case& c : cases) {
    std::vector<cf::Owned<cf::Dictionary>> before, after;
    // Every group is sampled before and after the device changes, so each delta covers only this
    // case's increments, whatever earlier cases added.
    for (auto& s : subscriptions) before.emplace_back(library().sample(s.subscription.get(), s.channels.get(), nullptr));
    device.bytes_moved += c.bytes;
    device.operations += c.operations;
    device.busy_ns += c.busy_ns;
    std::this_thread::sleep_for(std::chrono::microseconds(1500));  // more wall time than busy time
    for (auto& s : subscriptions) after.emplace_back(library().sample(s.subscription.get(), s.channels.get(), nullptr));

    // energy starts at -1, so a delta with no ANE channel fails the check below.
    int64_t energy = -1, bandwidth_total = 0, throttled = 0, throttle_wall = 0;
    std::vector<int64_t> busy_states;
    for (size_t i = 0; i < subscriptions.size(); ++i) {
      cf::Owned<cf::Dictionary> d(library().delta(before[i].get(), after[i].get(), nullptr));
      ASSERT_TRUE(d);
      cf::TypeRef array = cf::dictionary_value(d.get(), ioreport::kChannelsKey);
      for (size_t k = 0; k < cf::array_count(array); ++k) {
        auto ch = cf::as_dictionary(cf::array_value(array, k));
        const std::string name = cf::string_text(library().name(ch));
        if (name == "ANE") energy = library().value(ch, 0);
        if (name == "ANE0 RD+WR") {
          for (int32_t s = 0; s < library().states(ch); ++s) {
            // bandwidth_total sums every state, state 0 included, so it must cover at least the
            // busy time.
            bandwidth_total += library().residency(ch, s);
            // Only nonzero states above 0 are collected, so the busy time must land in a single
            // state.
            if (s > 0 && library().residency(ch, s) != 0) busy_states.push_back(s);
          }
          EXPECT_EQ(library().residency(ch, c.state), int64_t(c.busy_ns)) << c.bytes;
        }
        if (name.find("THROTTLE") != std::string::npos) {
          // throttle_wall keeps state 0 of whichever throttle channel comes last, while throttled
          // adds state 1 over both.
          throttle_wall = library().residency(ch, 0);
          throttled += library().residency(ch, 1);
        }
      }
    }
    // Integer arithmetic: for 125000 bytes and 3 operations the expected delta is 20 * 125000 + 3
    // / 2 = 2500001.
    EXPECT_EQ(energy, int64_t(20 * c.bytes + c.operations / 2)) << c.bytes;
    EXPECT_EQ(busy_states, std::vector<int64_t>{c.state}) << c.bytes;
    EXPECT_GE(bandwidth_total, int64_t(c.busy_ns));
    // State 0 of the throttle channel spans at least the 1.5 ms slept, counted in nanoseconds.
    EXPECT_GE(throttle_wall, 1'500'000);
    EXPECT_EQ(throttled, 0);
  }
}

}  // namespace
}  // namespace vorn::test
