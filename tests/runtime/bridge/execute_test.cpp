// Request execution: checks in their order with their messages, ordering of
// surfaces by parameter name, both evaluation paths, bounds and threads.
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "bridge_test_util.h"
#include "runtime/kept_requests.h"

namespace vorn::test {
namespace {

using iosurface::SurfaceRef;
using runtime::ane_execute_multi;
using runtime::ane_last_error;

constexpr int kC = 16, kS = 16;  // 512-byte tensors

std::string two_input_sub() { return mil_program(kC, kS, {"a", "b"}, {{"d", "sub", "x=a, y=b"}}, "d"); }

// Expects elementwise first - second (or first + second) within fp16 rounding.
void expect_elementwise(const std::vector<uint16_t>& got, const std::vector<uint16_t>& first,
                        const std::vector<uint16_t>& second, double sign) {
  ASSERT_EQ(got.size(), first.size());
  for (size_t i = 0; i < got.size(); ++i) {
    double reference = from_half(first[i]) + sign * from_half(second[i]);
    ASSERT_TRUE(close_to_reference(got[i], reference)) << i << ": " << from_half(got[i]) << " vs " << reference;
  }
}

struct Refusal {
  const char* what;
  std::vector<SurfaceRef> inputs, outputs;
  std::string message;
};

// The checks run before the framework sees the request, so an in-memory
// model that was never compiled serves.
TEST_F(BridgeTest, RefusalsComeInOrderWithTheirMessages) {
  const auto& classes = runtime::ane_classes();
  auto text = std::make_shared<const foundation::Bytes>(10, uint8_t('x'));
  foundation::Id descriptor = foundation::send(classes.in_memory_model_descriptor,
                                               foundation::sel("modelWithMILText:weights:optionsPlist:"),
                                               {foundation::Value(text), foundation::Value(), foundation::Value()})
                                  .as_object();
  ProgramPtr program(new runtime::AneProgram);
  program->model = foundation::send(classes.in_memory_model, foundation::sel("inMemoryModelWithDescriptor:"),
                                    {foundation::Value(descriptor)})
                       .as_object();
  ASSERT_TRUE(program->model);
  Tensor x(size_t(256)), y(size_t(256)), out(size_t(256));
  Tensor big_a(size_t(256), 60000), big_b(size_t(256), 70000);
  const SurfaceRef a = x.surface(), b = y.surface(), o = out.surface();
  const Refusal refusals[] = {
      {"no inputs", {}, {o}, "ane_execute_multi: empty inputs or outputs"},
      {"no outputs", {a}, {}, "ane_execute_multi: empty inputs or outputs"},
      {"null input before null output", {a, nullptr}, {nullptr}, "ane_execute_multi: null input IOSurface"},
      {"null output", {a, b}, {o, nullptr}, "ane_execute_multi: null output IOSurface"},
      {"input sizes differ",
       {big_a.surface(), big_a.surface(), big_b.surface()},
       {o},
       "ane_execute_multi: constraint #18 violated \u2014 input[0] alloc size 60000 != input[2] alloc size 70000. "
       "Pad all inputs to the largest size."},
      {"output sizes differ",
       {a, b},
       {o, big_b.surface()},
       "ane_execute_multi: constraint #2 violated \u2014 output[0] alloc size 49152 != output[1] alloc size 70000. "
       "Pad all outputs to the largest size."},
  };
  for (const auto& r : refusals) {
    EXPECT_FALSE(ane_execute_multi(program.get(), r.inputs, r.outputs, nullptr)) << r.what;
    EXPECT_EQ(std::string(ane_last_error()), r.message) << r.what;
  }

  const std::string invalid = "ane_execute_multi: invalid program or ANE unavailable";
  EXPECT_FALSE(ane_execute_multi(nullptr, {a}, {o}, nullptr));
  EXPECT_EQ(std::string(ane_last_error()), invalid);
  runtime::AneProgram client_program;  // a client-path record has no in-memory model
  EXPECT_FALSE(ane_execute_multi(&client_program, {a}, {o}, nullptr));
  EXPECT_EQ(std::string(ane_last_error()), invalid);

  program->input_names = {"a", "b", "c"};
  EXPECT_FALSE(ane_execute_multi(program.get(), {a, b}, {o}, nullptr));
  EXPECT_EQ(std::string(ane_last_error()),
            "ane_execute_multi: constraint #13 check failed \u2014 program has 3 input params but 2 inputs provided");
  program->input_names.clear();
  program->output_names = {"p", "q"};
  Tensor out2(size_t(256));
  EXPECT_FALSE(ane_execute_multi(program.get(), {a, b}, {o, out2.surface(), out2.surface()}, nullptr));
  EXPECT_EQ(std::string(ane_last_error()),
            "ane_execute_multi: constraint #3 check failed \u2014 program has 2 outputs but 3 output surfaces "
            "provided");
}

// Requested sizes 1000 and 2000 both get 49152-byte surfaces: the request runs.
TEST_F(BridgeTest, InputsBelowTheSurfaceMinimumPassTheSizeCheck) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  auto xv = random_halves(kC * kS, 11), yv = random_halves(kC * kS, 12);
  Tensor x(xv, 1000), y(yv, 2000), out(size_t(kC * kS));
  ASSERT_TRUE(ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, nullptr))
      << ane_last_error();
  expect_elementwise(out.values(), xv, yv, -1);
}

TEST_F(BridgeTest, SurfacesAreOrderedByParameterName) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  auto xv = random_halves(kC * kS, 21), yv = random_halves(kC * kS, 22);
  Tensor x(xv), y(yv), out(size_t(kC * kS));

  // No names: the caller's order is the request's order.
  ASSERT_TRUE(ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, nullptr));
  expect_elementwise(out.values(), xv, yv, -1);

  // Names written b, a: X is b and Y is a, so the program computes Y - X.
  program->input_names = {"b", "a"};
  ASSERT_TRUE(ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, nullptr))
      << ane_last_error();
  expect_elementwise(out.values(), yv, xv, -1);
}

TEST_F(BridgeTest, OutputsAreOrderedByName) {
  ProgramPtr program =
      compile(mil_program(kC, kS, {"a", "b"}, {{"d", "sub", "x=a, y=b"}, {"s", "add", "x=a, y=b"}}, "d, s"));
  ASSERT_TRUE(program) << ane_last_error();
  auto av = random_halves(kC * kS, 31), bv = random_halves(kC * kS, 32);
  Tensor a(av), b(bv), first(size_t(kC * kS)), second(size_t(kC * kS));
  std::vector<SurfaceRef> inputs{a.surface(), b.surface()};
  ASSERT_TRUE(ane_execute_multi(program.get(), inputs, {first.surface(), second.surface()}, nullptr))
      << ane_last_error();
  expect_elementwise(first.values(), av, bv, -1);
  expect_elementwise(second.values(), av, bv, +1);

  program->output_names = {"s", "d"};  // written s, d: the first surface receives s
  ASSERT_TRUE(ane_execute_multi(program.get(), inputs, {first.surface(), second.surface()}, nullptr))
      << ane_last_error();
  expect_elementwise(first.values(), av, bv, +1);
  expect_elementwise(second.values(), av, bv, -1);
}

TEST_F(BridgeTest, ThreeInputsWithoutNamesKeepTheCallersOrder) {
  ProgramPtr program = compile(mil_program(
      kC, kS, {"p", "q", "r"}, {{"t", "sub", "x=p, y=q"}, {"u", "sub", "x=t, y=r"}}, "u"));
  ASSERT_TRUE(program) << ane_last_error();
  auto pv = random_halves(kC * kS, 41), qv = random_halves(kC * kS, 42), rv = random_halves(kC * kS, 43);
  Tensor p(pv), q(qv), r(rv), out(size_t(kC * kS));
  ASSERT_TRUE(ane_execute_multi(program.get(), {r.surface(), p.surface(), q.surface()}, {out.surface()}, nullptr))
      << ane_last_error();
  auto got = out.values();
  for (size_t i = 0; i < got.size(); ++i) {
    double t = from_half(to_half(from_half(rv[i]) - from_half(pv[i])));  // the program rounds t to fp16
    ASSERT_TRUE(close_to_reference(got[i], t - from_half(qv[i]))) << i;
  }
}

TEST_F(BridgeTest, EvaluatePathWhenTheProgramObjectIsMissing) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  program->program = nullptr;  // as when the framework gives no program object
  auto xv = random_halves(kC * kS, 51), yv = random_halves(kC * kS, 52);
  Tensor x(xv), y(yv), out(size_t(kC * kS));
  runtime::AneHwStats stats;
  ASSERT_TRUE(ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, &stats))
      << ane_last_error();
  expect_elementwise(out.values(), xv, yv, -1);
  EXPECT_EQ(stats.available, 1);  // the counters bracket this path too
  EXPECT_GT(stats.ane_energy_units, 0);
}

// A program that reads and writes 128 KiB tensors given 48 KiB surfaces must
// fail cleanly through both paths.
TEST_F(BridgeTest, BoundsOfSurfacesSmallerThanTheProgram) {
  const int c = 64, s = 1024;
  ProgramPtr program = compile(mil_program(c, s, {"x"}, {{"y", "relu", "x=x"}}, "y"));
  ASSERT_TRUE(program) << ane_last_error();
  Tensor small_in(size_t(16)), small_out(size_t(16)), in(size_t(c * s)), out(size_t(c * s));
  EXPECT_FALSE(runtime::ane_execute(program.get(), small_in.surface(), out.surface()));
  EXPECT_EQ(std::string(ane_last_error()).rfind("ANE processRequest failed: ", 0), 0u) << ane_last_error();
  EXPECT_FALSE(runtime::ane_execute(program.get(), in.surface(), small_out.surface()));
  EXPECT_EQ(std::string(ane_last_error()).rfind("ANE processRequest failed: ", 0), 0u) << ane_last_error();
  program->program = nullptr;
  EXPECT_FALSE(runtime::ane_execute(program.get(), small_in.surface(), out.surface()));
  EXPECT_EQ(std::string(ane_last_error()).rfind("ANE evaluate failed: ", 0), 0u) << ane_last_error();
  EXPECT_TRUE(runtime::ane_execute(program.get(), in.surface(), out.surface())) << ane_last_error();
}

// A thread keeps the requests of its recent calls: one is reused only for the
// same surfaces in the same order, whatever their contents are by then.
TEST_F(BridgeTest, KeptRequestsServeOnlyTheirOwnSurfaceOrder) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  auto xv = random_halves(kC * kS, 41), yv = random_halves(kC * kS, 42);
  Tensor x(xv), y(yv), out(size_t(kC * kS));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, nullptr));
    expect_elementwise(out.values(), xv, yv, -1);
    ASSERT_TRUE(ane_execute_multi(program.get(), {y.surface(), x.surface()}, {out.surface()}, nullptr));
    expect_elementwise(out.values(), yv, xv, -1);
    xv = random_halves(kC * kS, 43);  // new contents in a surface of a kept request
    x.buffer->write(xv.data(), xv.size() * 2);
  }
}

// What kept requests hold alive is bounded: a request gives its surfaces back
// once the thread has kept four newer ones, or when the thread ends; a large
// one is never kept.
TEST_F(BridgeTest, KeptRequestsGiveTheirSurfacesBack) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  const auto values = random_halves(kC * kS, 51);
  std::vector<std::unique_ptr<Tensor>> small;  // outlive the thread
  for (size_t i = 0; i < 3 * (runtime::kKeptRequestsPerThread + 1); ++i) small.push_back(std::make_unique<Tensor>(values));
  const uint64_t large_size = runtime::kLargestKeptRequestBytes / 2;  // three of them: too large to keep
  Tensor large_x(values, large_size), large_y(values, large_size), large_out(size_t(kC * kS), large_size);
  auto run = [&](const Tensor& a, const Tensor& b, const Tensor& o) {
    return ane_execute_multi(program.get(), {a.surface(), b.surface()}, {o.surface()}, nullptr);
  };
  // References beyond those taken before the thread runs (this thread's own
  // kept requests may hold pool surfaces from earlier calls).
  std::map<iosurface::SurfaceRef, int64_t> before;
  for (const Tensor* t : {&large_x, &large_y, &large_out}) before[t->surface()] = iosurface::retain_count(t->surface());
  for (const auto& t : small) before[t->surface()] = iosurface::retain_count(t->surface());
  auto added = [&](const Tensor& t) { return iosurface::retain_count(t.surface()) - before[t.surface()]; };
  std::thread([&] {
    ASSERT_TRUE(run(*small[0], *small[1], *small[2])) << ane_last_error();
    EXPECT_EQ(added(*small[0]), 1);  // the kept wrapper's
    for (size_t k = 1; k <= runtime::kKeptRequestsPerThread; ++k) {
      ASSERT_TRUE(run(*small[3 * k], *small[3 * k + 1], *small[3 * k + 2])) << ane_last_error();
    }
    EXPECT_EQ(added(*small[0]), 0);
    EXPECT_EQ(added(*small[2]), 0);
    ASSERT_TRUE(run(large_x, large_y, large_out)) << ane_last_error();
    EXPECT_EQ(added(large_x), 0);
    EXPECT_EQ(added(large_out), 0);
    EXPECT_EQ(added(*small.back()), 1);
  }).join();
  for (const auto& t : small) EXPECT_EQ(added(*t), 0);
}

// One program executed from several threads, each with its own buffers.
TEST_F(BridgeTest, ConcurrentExecutionsOfOneProgram) {
  ProgramPtr program = compile(two_input_sub());
  ASSERT_TRUE(program) << ane_last_error();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto xv = random_halves(kC * kS, uint32_t(100 * t + i)), yv = random_halves(kC * kS, uint32_t(7 + t));
        Tensor x(xv), y(yv), out(size_t(kC * kS));
        if (!ane_execute_multi(program.get(), {x.surface(), y.surface()}, {out.surface()}, nullptr)) {
          failures++;
          continue;
        }
        auto got = out.values();
        for (size_t k = 0; k < got.size(); ++k) {
          if (!close_to_reference(got[k], from_half(xv[k]) - from_half(yv[k]))) {
            failures++;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorn::test
