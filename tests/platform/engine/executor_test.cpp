// The executor: fused and unfused plans agree bit for bit, one program runs
// from several threads at once, surfaces are checked before any access, and
// the on-chip memory estimate follows the live intermediates.
#include <thread>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"

namespace vorn::neural_engine::test {
namespace {

std::vector<uint8_t> weight(size_t n, float range, uint32_t seed) { return blob_file(fp16_payload(random_half(n, range, seed))); }

// Programs whose elementwise runs fuse into chains, including broadcast
// operands from reductions, a bool mask and values read outside the chain.
TEST(ElementwiseFusion, FusedAndUnfusedPlansGiveIdenticalBits) {
  const int64_t c = 24, s = 80;
  const std::string t = texts::T(c, s), b = "tensor<bool, [1, 24, 1, 80]>";
  const std::string mixed = texts::frame(
      t + " x, " + t + " y",
      "        " + t + " a = mul(x=x, y=y)[name=string(\"a\")];\n"
      "        " + t + " e = exp(x=a)[name=string(\"e\")];\n"
      "        " + b + " m = greater(x=x, y=y)[name=string(\"m\")];\n"
      "        " + t + " u = select(cond=m, a=e, b=x)[name=string(\"u\")];\n"
      "        " + t + " v = tanh(x=u)[name=string(\"v\")];\n"
      "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([1])];\n"
      "        bool kd = const()[name=string(\"kd\"), val=bool(true)];\n"
      "        " + texts::reduced(s) + " r = reduce_max(x=v, axes=ax, keep_dims=kd)[name=string(\"r\")];\n"
      "        " + t + " w = sub(x=v, y=r)[name=string(\"w\")];\n"
      "        " + t + " z = add(x=w, y=a)[name=string(\"z\")];\n",
      "z, e");
  struct Case {
    const char* name;
    std::string text;
    int inputs;
    WeightResolver weights;
  };
  const std::vector<Case> cases = {
      {"gelu", texts::gelu(c, s), 1, {}},
      {"layer norm", texts::layer_norm(c, s), 1, resolver({{"gamma.bin", weight(c, 2, 1)}, {"beta.bin", weight(c, 1, 2)}})},
      {"rms norm", texts::rmsnorm(c, s), 1, resolver({{"scale.bin", weight(c, 2, 3)}})},
      {"mixed", mixed, 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<uint8_t>> inputs;
    for (int i = 0; i < k.inputs; ++i) inputs.push_back(bytes_of(random_half(size_t(c * s), 3, 40 + i)));
    RunOptions fused, unfused;
    fused.weights = unfused.weights = k.weights;
    unfused.compile.fuse_elementwise = false;
    fused.compile.match_activations = unfused.compile.match_activations = false;
    // The layer norm stays nine steps here, to exercise the chains.
    fused.compile.fuse_layer_norms = unfused.compile.fuse_layer_norms = false;
    auto a = run_program(k.text, inputs, fused);
    auto b = run_program(k.text, inputs, unfused);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // And the reference kernels agree with the fused fast path on these.
    RunOptions reference = fused;
    reference.load.reference_kernels = true;
    auto r = run_program(k.text, inputs, reference);
    ASSERT_EQ(r.size(), a.size());
    for (size_t o = 0; o < a.size(); ++o) {
      auto fa = values_of<uint16_t>(a[o]), fr = values_of<uint16_t>(r[o]);
      double worst = 0;
      for (size_t i = 0; i < fa.size(); ++i) worst = std::max(worst, ulps16(half_to_float(fa[i]), half_to_float(fr[i])));
      EXPECT_LE(worst, 1.0) << "output " << o;
    }
  }
}

// Plans of several column-preserving steps run block by block of columns
// (with a narrower last block here); the bits equal the whole-plan run.
TEST(ColumnBlocks, BlockedRunsEqualWholePlanRuns) {
  // About 8 KiB of live values per column: blocks of 128 columns, the last of 80.
  const int64_t c = 1024, s = 2000;
  const std::vector<std::pair<const char*, std::string>> texts_ = {{"layer norm", texts::layer_norm(c, s)},
                                                                   {"rms norm", texts::rmsnorm(c, s)}};
  auto weights = resolver({{"gamma.bin", weight(c, 2, 1)}, {"beta.bin", weight(c, 1, 2)}, {"scale.bin", weight(c, 2, 3)}});
  auto x = bytes_of(random_half(size_t(c * s), 5, 77));
  for (const auto& [name, text] : texts_) {
    SCOPED_TRACE(name);
    RunOptions blocked, whole;
    blocked.weights = whole.weights = weights;
    whole.load.column_blocks = false;
    // Spelled out step by step: fused into one layer_norm there are no blocks to run.
    blocked.compile.fuse_layer_norms = whole.compile.fuse_layer_norms = false;
    auto a = run_program(text, {x}, blocked), b = run_program(text, {x}, whole);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

// A thread keeps its chain tile registers from one run to the next: what one
// chain leaves there (its constants, infinities, lanes past a short tile)
// must never reach another chain's results.
TEST(ElementwiseFusion, ChainsRunInTurnOnOneThreadGiveTheirOwnResults) {
  auto scale = [](int64_t c, int64_t s, const char* k) {
    const std::string t = texts::T(c, s);
    return texts::frame(t + " x",
                        "        fp16 k = const()[name=string(\"k\"), val=fp16(" + std::string(k) + ")];\n" +
                            texts::stmt(t, " y = mul(x=x, y=k)[name=string(\"y\")];\n"),
                        "y");
  };
  struct Case {
    std::string text;
    int64_t elements;
    float k;  // the scaling factor; 0 for GELU
  };
  const std::vector<Case> cases = {
      {scale(24, 80, "3.0"), 24 * 80, 3.0f},      // full tiles and a short last one
      {texts::gelu(24, 80), 24 * 80, 0.0f},       // a dozen registers, four constants
      {scale(3, 37, "-0.25"), 3 * 37, -0.25f},    // one short tile, its constant in the same register
      {texts::gelu(3, 37), 3 * 37, 0.0f},
  };
  // Wide inputs: x^3 overflows, so registers are left holding infinities.
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t i = 0; i < cases.size(); ++i)
    inputs.push_back(bytes_of(random_half(size_t(cases[i].elements), 50, uint32_t(60 + i))));
  auto first_output = [&](size_t i) {
    auto results = run_program(cases[i].text, {inputs[i]});
    return results.empty() ? std::vector<uint8_t>{} : results[0];
  };
  // Each alone on a new thread, whose registers start cleared...
  std::vector<std::vector<uint8_t>> alone(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) std::thread([&, i] { alone[i] = first_output(i); }).join();
  // ...and all in turn, twice round, on one thread.
  std::vector<std::vector<uint8_t>> in_turn;
  std::thread([&] {
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < cases.size(); ++i) in_turn.push_back(first_output(i));
  }).join();
  ASSERT_EQ(in_turn.size(), 2 * cases.size());
  for (size_t run = 0; run < in_turn.size(); ++run) {
    ASSERT_FALSE(alone[run % cases.size()].empty());
    EXPECT_EQ(in_turn[run], alone[run % cases.size()]) << "run " << run;
  }
  // The scalings against a plain loop: an fp16 product is exact in fp32, so
  // rounding it once gives the engine's bits.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].k == 0.0f) continue;
    std::vector<float> want = to_float(values_of<uint16_t>(inputs[i]));
    for (float& v : want) v *= cases[i].k;
    EXPECT_EQ(values_of<uint16_t>(alone[i]), to_half(want)) << "case " << i;
  }
}

TEST(ElementwiseFusion, ChainsKeepOnlyOutsideValuesInMemory) {
  // GELU is one chain: none of its twelve intermediates needs the arena.
  CompileOptions options;
  auto fused = compile_program(texts::gelu(64, 256), {}, options);
  EXPECT_EQ(fused.live_intermediate_bytes, 0u);
  options.fuse_elementwise = false;
  auto unfused = compile_program(texts::gelu(64, 256), {}, options);
  // Unfused, at most a few full-size values are live at once, reusing memory.
  EXPECT_GE(unfused.live_intermediate_bytes, 2u * 64 * 256 * 2);
  EXPECT_LE(unfused.live_intermediate_bytes, 5u * 64 * 256 * 2);
  EXPECT_FALSE(unfused.spills);
}

TEST(OnChipMemory, LargeLiveIntermediatesReportASpill) {
  // Unfused GELU at [1, 4096, 1, 4096] keeps several 32 MiB values live.
  CompileOptions options;
  options.fuse_elementwise = false;
  auto result = compile_program(texts::gelu(4096, 4096), {}, options);
  EXPECT_GT(result.live_intermediate_bytes, kOnChipMemoryBytes);
  EXPECT_TRUE(result.spills);
  std::string error;
  auto program = load_program(result.program_file, &error);
  ASSERT_TRUE(program) << error;
  EXPECT_TRUE(program->spills());
  EXPECT_FALSE(compile_program(texts::gelu(4096, 4096), {}).spills);
}

// Layer norm at [1, 8, 1, 4096] runs in column blocks on the worker pool, so
// the threads here also share the pool.
TEST(ExecutorConcurrent, OneProgramFromSeveralThreads) {
  const int64_t c = 8, s = 4096;
  auto compiled = compile_program(texts::layer_norm(c, s), resolver({{"gamma.bin", weight(c, 2, 1)}, {"beta.bin", weight(c, 1, 2)}}));
  std::string error;
  auto program = load_program(compiled.program_file, &error);
  ASSERT_TRUE(program) << error;
  constexpr int kThreads = 4, kRounds = 8;
  // Each thread has its own input; the expected output comes from a serial run.
  std::vector<std::vector<uint16_t>> inputs, expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(random_half(size_t(c * s), 4, 100 + t));
    TestSurface in(size_t(c * s * 2)), out(size_t(c * s * 2));
    in.write(inputs.back());
    ASSERT_TRUE(program->evaluate({in.get()}, {out.get()}, &error)) << error;
    expected.push_back(out.read<uint16_t>(size_t(c * s)));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TestSurface in(size_t(c * s * 2)), out(size_t(c * s * 2));
      in.write(inputs[size_t(t)]);
      for (int r = 0; r < kRounds; ++r) {
        std::string e;
        if (!program->evaluate({in.get()}, {out.get()}, &e) || out.read<uint16_t>(size_t(c * s)) != expected[size_t(t)])
          ++mismatches[size_t(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

TEST(ExecutorBounds, ShortOrMissingSurfacesFailBeforeAnyAccess) {
  const int64_t c = 32, s = 1024;  // 65536 bytes per tensor
  auto compiled = compile_program(texts::add(c, s), {});
  std::string error;
  auto program = load_program(compiled.program_file, &error);
  ASSERT_TRUE(program) << error;
  EXPECT_EQ(program->input_bytes(1), 65536u);
  TestSurface full(65536), short_one(49152), out(65536), short_out(65534);
  EXPECT_FALSE(program->evaluate({full.get(), short_one.get()}, {out.get()}, &error));
  EXPECT_EQ(error, "input 1 ('y'): surface holds 49152 bytes, program reads 65536");
  EXPECT_FALSE(program->evaluate({full.get(), full.get()}, {short_out.get()}, &error));
  EXPECT_EQ(error, "output 0 ('z'): surface holds 65534 bytes, program writes 65536");
  EXPECT_FALSE(program->evaluate({full.get(), nullptr}, {out.get()}, &error));
  EXPECT_EQ(error, "input 1 ('y'): surface missing");
  EXPECT_FALSE(program->evaluate({full.get()}, {out.get()}, &error));
  EXPECT_EQ(error, "program takes 2 inputs, got 1");
  EXPECT_TRUE(program->evaluate({full.get(), full.get()}, {out.get()}, &error)) << error;
}

TEST(Executor, AnInputThatIsAlsoTheOutputIsReadBeforeItIsOverwritten) {
  const int64_t c = 8, s = 32;
  auto compiled = compile_program(texts::transpose(c, s), {});
  std::string error;
  auto program = load_program(compiled.program_file, &error);
  ASSERT_TRUE(program) << error;
  auto x = random_half(size_t(c * s), 10, 9);
  TestSurface both(size_t(c * s * 2));
  both.write(x);
  ASSERT_TRUE(program->evaluate({both.get()}, {both.get()}, &error)) << error;
  auto y = both.read<uint16_t>(size_t(c * s));
  for (int64_t i = 0; i < c; ++i)
    for (int64_t j = 0; j < s; ++j) ASSERT_EQ(y[size_t(j * c + i)], x[size_t(i * s + j)]);
}

TEST(Executor, ReturnedInputsAndRepeatedOutputsGetTheirOwnSurfaces) {
  const std::string t = tensor_type("fp16", {5});
  std::string text = program(t + " x", "        " + t + " y = relu(x=x)[name=string(\"y\")];\n", "y, x, y");
  std::vector<uint16_t> x = to_half({-1, 2, -3, 4, 0});
  auto out = run_program(text, {bytes_of(x)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(values_of<uint16_t>(out[0]), to_half({0, 2, 0, 4, 0}));
  EXPECT_EQ(values_of<uint16_t>(out[1]), x);
  EXPECT_EQ(values_of<uint16_t>(out[2]), to_half({0, 2, 0, 4, 0}));
}

}  // namespace
}  // namespace vorn::neural_engine::test
