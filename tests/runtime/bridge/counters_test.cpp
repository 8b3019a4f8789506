// Hardware counters: the reduction of two samples on synthetic channels, and
// statistics runs against the counter library that models the software engine.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge_test_util.h"
#include "platform/foundation/core_foundation.h"
#include "platform/ioreport/ioreport.h"
#include "platform/neural_engine/executor/activity.h"
#include "runtime/counters.h"

namespace vorn::test {
namespace {

using runtime::AneHwStats;

// A synthetic channel as the fake calls below read it.
struct FakeChannel {
  int32_t format;
  const char* name;
  const char* subgroup;
  std::vector<int64_t> values;  // the simple value, or one residency per state
};

cf::TypeRef number(cf::TypeRef channel, const char* key) { return cf::dictionary_value(channel, key); }

// Calls that read synthetic channels; the delta of two samples is the later
// sample itself, so each case writes its delta directly.
runtime::IOReportFunctions fake_functions() {
  runtime::IOReportFunctions f;
  f.create_samples_delta = [](cf::DictionaryRef, cf::DictionaryRef after, cf::TypeRef) {
    return cf::as_dictionary(cf::retain(after));
  };
  f.channel_get_format = [](cf::DictionaryRef c) { return int32_t(cf::number_value(number(c, "format"))); };
  f.channel_get_channel_name = [](cf::DictionaryRef c) { return cf::as_string(cf::dictionary_value(c, "name")); };
  f.channel_get_sub_group = [](cf::DictionaryRef c) { return cf::as_string(cf::dictionary_value(c, "subgroup")); };
  f.simple_get_integer_value = [](cf::DictionaryRef c, int32_t) {
    return cf::number_value(cf::array_value(cf::dictionary_value(c, "values"), 0));
  };
  f.state_get_count = [](cf::DictionaryRef c) { return int32_t(cf::array_count(cf::dictionary_value(c, "values"))); };
  f.state_get_residency = [](cf::DictionaryRef c, int32_t k) {
    return cf::number_value(cf::array_value(cf::dictionary_value(c, "values"), size_t(k)));
  };
  return f;
}

template <class T>
void set(cf::MutableDictionaryRef d, const char* key, const T* value) {
  cf::dictionary_set(d, key, value);
  cf::release(value);
}

cf::DictionaryRef fake_sample(const std::vector<FakeChannel>& channels) {
  std::vector<cf::TypeRef> items;
  for (const FakeChannel& c : channels) {
    cf::MutableDictionaryRef d = cf::dictionary_create_mutable();
    set(d, "format", cf::number_create(c.format));
    set(d, "name", cf::string_create(c.name));
    if (c.subgroup) set(d, "subgroup", cf::string_create(c.subgroup));
    std::vector<cf::TypeRef> values;
    for (int64_t v : c.values) values.push_back(cf::number_create(v));
    set(d, "values", cf::array_create(values));
    for (cf::TypeRef v : values) cf::release(v);
    items.push_back(d);
  }
  cf::MutableDictionaryRef sample = cf::dictionary_create_mutable();
  set(sample, ioreport::kChannelsKey, cf::array_create(items));
  for (cf::TypeRef item : items) cf::release(item);
  return sample;
}

// One subscription per inner list; a null entry stands for a missing sample.
runtime::CounterSamples samples_of(const std::vector<std::vector<FakeChannel>>& subscriptions) {
  runtime::CounterSamples list;
  for (const auto& channels : subscriptions) list.samples.emplace_back(fake_sample(channels));
  return list;
}

constexpr int32_t kSimple = ioreport::kFormatSimple, kState = ioreport::kFormatState;

bool same_stats(const AneHwStats& a, const AneHwStats& b) {
  return a.ane_bw_utilization == b.ane_bw_utilization && a.avg_bw_state == b.avg_bw_state &&
         a.peak_bw_state == b.peak_bw_state && a.ane_energy_units == b.ane_energy_units &&
         a.throttle_ns == b.throttle_ns && a.available == b.available;
}

std::string describe(const AneHwStats& s) {
  char text[200];
  std::snprintf(text, sizeof text, "{%g, %g, %d, %lld, %llu, %d}", s.ane_bw_utilization, s.avg_bw_state,
                s.peak_bw_state, (long long)s.ane_energy_units, (unsigned long long)s.throttle_ns, s.available);
  return text;
}

struct ReductionCase {
  const char* what;
  std::vector<std::vector<FakeChannel>> subscriptions;
  AneHwStats expected;
};

TEST(CounterReduction, SyntheticSamples) {
  // Every case starts from these figures, so untouched fields show.
  const AneHwStats start{9.f, 9.f, 9, 9, 9, 0};
  const ReductionCase cases[] = {
      {"busy states weighted by residency", {{{kState, "ANE0 RD+WR", "DCS BW", {10, 10, 0, 20}}}},
       {0.75f, 1.75f, 3, 9, 9, 1}},
      {"all in state 0", {{{kState, "ANE0 RD+WR", "DCS BW", {50, 0, 0}}}}, {0.f, 0.f, 0, 9, 9, 1}},
      {"all zero", {{{kState, "ANE0 RD+WR", "DCS BW", {0, 0, 0}}}}, {9.f, 9.f, 9, 9, 9, 0}},
      {"bandwidth in another subgroup", {{{kState, "ANE0 RD+WR", "AF BW", {1, 1}}}}, {9.f, 9.f, 9, 9, 9, 0}},
      {"energy", {{{kSimple, "ANE", nullptr, {1234}}}}, {9.f, 9.f, 9, 1234, 9, 0}},
      {"energy name must match exactly",
       {{{kSimple, "ANE0", nullptr, {5}}, {kState, "ANE", nullptr, {5, 5}}}},
       {9.f, 9.f, 9, 9, 9, 0}},
      {"one-state throttle channel", {{{kState, "ANE THROTTLE", "x", {100}}}}, {9.f, 9.f, 9, 9, 9, 0}},
      {"throttle summed over channels and subscriptions",
       {{{kState, "ANE THROTTLE", nullptr, {100, 5, 2}}}, {{kState, "SOC_THROTTLE_CNT", nullptr, {100, 7}}}},
       {9.f, 9.f, 9, 9, 9 + 14, 0}},
      {"the last matching channels win",
       {{{kSimple, "ANE", nullptr, {1}}, {kState, "ANE0 RD+WR", "DCS BW", {10, 10, 0, 20}}},
        {{kState, "ANE0 RD+WR", "DCS BW", {1, 1}}, {kSimple, "ANE", nullptr, {2}}}},
       {0.5f, 0.5f, 1, 2, 9, 1}},
  };
  for (const ReductionCase& c : cases) {
    AneHwStats stats = start;
    reduce_counter_samples(fake_functions(), samples_of(c.subscriptions), samples_of(c.subscriptions), &stats);
    EXPECT_TRUE(same_stats(stats, c.expected)) << c.what << ": " << describe(stats);
  }
}

TEST(CounterReduction, MismatchedListsAndMissingSamples) {
  const std::vector<FakeChannel> bandwidth = {{kState, "ANE0 RD+WR", "DCS BW", {10, 10, 0, 20}}};
  AneHwStats stats{};
  reduce_counter_samples(fake_functions(), samples_of({bandwidth}), samples_of({bandwidth, bandwidth}), &stats);
  EXPECT_TRUE(same_stats(stats, AneHwStats{})) << "lists of different lengths: " << describe(stats);

  runtime::CounterSamples before = samples_of({bandwidth, bandwidth}), after = samples_of({bandwidth, bandwidth});
  after.samples[1].reset();
  before.samples[0].reset();
  reduce_counter_samples(fake_functions(), std::move(before), std::move(after), &stats);
  EXPECT_EQ(stats.available, 0) << "no position has both samples";
}

// Statistics runs against the counter library.
class CounterRuns : public BridgeTest {
 protected:
  // Runs once with statistics; the output must equal what the run without
  // statistics produced.
  AneHwStats run(const ProgramPtr& program, const Tensor& in, Tensor& out) {
    AneHwStats stats;
    EXPECT_TRUE(runtime::ane_execute_multi(program.get(), {in.surface()}, {out.surface()}, &stats))
        << runtime::ane_last_error();
    return stats;
  }
};

// The energy model: 20 pJ a byte moved, half a picojoule an operation.
int64_t modeled_energy(uint64_t bytes, uint64_t operations) { return int64_t(20 * bytes + operations / 2); }

TEST_F(CounterRuns, FiguresFollowTheWorkDone) {
  const int cin = 512, cout = 512, s = 512;
  ProgramPtr conv =
      compile(conv_program(cin, cout, s), {weight_file("w.bin", random_halves(size_t(cout) * cin, 7, 0.05))});
  ProgramPtr identity = compile(mil_program(16, 16, {"x"}, {{"y", "identity", "x=x"}}, "y"));
  ASSERT_TRUE(conv && identity) << runtime::ane_last_error();
  Tensor conv_in(random_halves(size_t(cin) * s, 8)), conv_out(size_t(cout) * s);
  const std::vector<uint16_t> small = random_halves(256, 9);
  Tensor identity_in(small), identity_out(size_t(256));

  const AneHwStats big = run(conv, conv_in, conv_out);
  const AneHwStats tiny = run(identity, identity_in, identity_out);
  EXPECT_EQ(identity_out.values(), small) << "the counters must not disturb the run";
  for (const AneHwStats& st : {big, tiny}) {
    EXPECT_EQ(st.available, 1);
    EXPECT_GT(st.ane_bw_utilization, 0.f);
    EXPECT_LE(st.ane_bw_utilization, 1.f);
    EXPECT_GE(st.peak_bw_state, 1);
    EXPECT_EQ(st.throttle_ns, 0u);
  }
  // x, the weights and the bias (the front end's zero default) read once, y
  // written once; a multiply-add per weight and column.
  const uint64_t conv_bytes = 2 * (uint64_t(cin) * s + uint64_t(cout) * cin + cout + uint64_t(cout) * s);
  const uint64_t conv_operations = 2 * uint64_t(cout) * cin * s;
  EXPECT_EQ(big.ane_energy_units, modeled_energy(conv_bytes, conv_operations));
  EXPECT_EQ(tiny.ane_energy_units, modeled_energy(2 * 2 * 256, 256));
  // The small run spends much of its bracket outside the engine's kernels.
  EXPECT_GT(big.ane_bw_utilization, tiny.ane_bw_utilization);
}

// A large elementwise run moves bytes far faster than a convolution that
// computes on each byte many times, so it reaches higher bandwidth states.
// The best of three elementwise runs is compared, so that one run descheduled
// on a busy machine does not decide.
TEST_F(CounterRuns, BandwidthStatesFollowBytesPerTime) {
  ProgramPtr conv = compile(conv_program(512, 512, 512), {weight_file("w.bin", random_halves(512 * 512, 4, 0.05))});
  ProgramPtr relu = compile(mil_program(256, 4096, {"x"}, {{"y", "relu", "x=x"}}, "y"));
  ASSERT_TRUE(conv && relu) << runtime::ane_last_error();
  Tensor conv_in(random_halves(512 * 512, 5)), conv_out(size_t(512 * 512));
  Tensor relu_in(random_halves(256 * 4096, 6)), relu_out(size_t(256 * 4096));
  run(relu, relu_in, relu_out);  // the first run also touches fresh memory
  const AneHwStats compute_bound = run(conv, conv_in, conv_out);
  AneHwStats memory_bound = run(relu, relu_in, relu_out);
  for (int i = 0; i < 2; ++i) {
    const AneHwStats again = run(relu, relu_in, relu_out);
    if (again.avg_bw_state > memory_bound.avg_bw_state) memory_bound = again;
  }
  EXPECT_GT(memory_bound.peak_bw_state, compute_bound.peak_bw_state);
  EXPECT_GT(memory_bound.avg_bw_state, compute_bound.avg_bw_state);
}

// The engine's own totals grow by exactly one evaluation's estimate.
TEST_F(CounterRuns, EngineActivityGrowsByTheEstimate) {
  ProgramPtr program = compile(mil_program(16, 32, {"x"}, {{"a", "relu", "x=x"}, {"y", "sigmoid", "x=a"}}, "y"));
  ASSERT_TRUE(program) << runtime::ane_last_error();
  Tensor in(random_halves(512, 3)), out(size_t(512));
  const neural_engine::EngineActivity before = neural_engine::engine_activity();
  ASSERT_TRUE(runtime::ane_execute(program.get(), in.surface(), out.surface())) << runtime::ane_last_error();
  const neural_engine::EngineActivity after = neural_engine::engine_activity();
  EXPECT_EQ(after.evaluations - before.evaluations, 1u);
  // One fused chain: x read and y written (a stays in the tiles), two operations an element.
  EXPECT_EQ(after.bytes_moved - before.bytes_moved, 2u * 2 * 512);
  EXPECT_EQ(after.operations - before.operations, 2u * 512);
  EXPECT_GT(after.busy_ns, before.busy_ns);
}

// Statistics runs on several threads share the subscriptions and the
// engine's totals; each run still succeeds and gets figures of its own.
TEST_F(CounterRuns, ConcurrentStatisticsRuns) {
  ProgramPtr program = compile(mil_program(16, 64, {"x"}, {{"y", "relu", "x=x"}}, "y"));
  ASSERT_TRUE(program) << runtime::ane_last_error();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<uint16_t> values = random_halves(16 * 64, uint32_t(t));
      Tensor in(values), out(size_t(16 * 64));
      for (int i = 0; i < 25; ++i) {
        AneHwStats stats;
        const bool ran = runtime::ane_execute_multi(program.get(), {in.surface()}, {out.surface()}, &stats);
        const bool sound = stats.available == 1 && stats.ane_energy_units > 0 && stats.ane_bw_utilization >= 0.f &&
                           stats.ane_bw_utilization <= 1.f && stats.throttle_ns == 0;
        if (!ran || !sound) failures.fetch_add(1);
      }
      const std::vector<uint16_t> got = out.values();
      for (size_t i = 0; i < values.size(); ++i) {
        if (got[i] != (from_half(values[i]) > 0 ? values[i] : to_half(0.0))) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

[[noreturn]] void finish(bool ok, const std::string& detail) {
  std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// In a fresh process, with the lookup pointed at `path`: every statistics run
// reports the counters unavailable and leaves the caller's zeros.
void run_without_library(const std::string& path) {
  runtime::ioreport_set_library_path(path);
  if (runtime::ane_init() != runtime::kAneAvailable) finish(false, runtime::ane_load_error());
  runtime::AneProgram* program =
      runtime::ane_compile_load(mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y"), {}, "p");
  Tensor in(size_t(256)), out(size_t(256));
  bool ok = program != nullptr;
  for (int i = 0; ok && i < 2; ++i) {
    AneHwStats stats;
    ok = runtime::ane_execute_multi(program, {in.surface()}, {out.surface()}, &stats) &&
         same_stats(stats, AneHwStats{});
  }
  runtime::ane_release(program);
  finish(ok && runtime::ioreport_initialised() && !runtime::ioreport_available(), runtime::ane_last_error());
}

TEST(CounterRunsDeathTest, WithoutTheLibraryCountersAreUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_library("/nonexistent/libvorn_ioreport.so"), ::testing::ExitedWithCode(0), "")
      << "no such file";
  EXPECT_EXIT(run_without_library("libm.so.6"), ::testing::ExitedWithCode(0), "") << "none of the ten calls";
}

}  // namespace
}  // namespace vorn::test
