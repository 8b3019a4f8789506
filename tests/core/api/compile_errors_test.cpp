// What libvorn_compile, libvorn_compile_batch and the execute calls refuse,
// and the exact texts they leave in the last error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// One op code passed to libvorn_compile, together with the exact last-error text expected for it.
struct Refusal {
  int op;
  const char* message;
};

// Covers three groups: refused ops whose messages give their own advice, codes that only get the
// generic "op N not supported" text, and the out-of-range values 100 and -1, which get the same
// generic text.
const Refusal kRefusals[] = {
    {1, "CONV2D not supported via libvorn_compile — use libvorn_matmul_f16 for projections"},
    {8, "CAST not supported via libvorn_compile"},
    {17, "REDUCE_PROD not supported via libvorn_compile — use graph API with output shape [1,1,1,S]"},
    {18, "SCATTER not supported via libvorn_compile — use graph API with static mask weights"},
    {19, "GATHER not supported via libvorn_compile — use graph API (static or dynamic mask)"},
    {20, "SCATTER_ND not supported via libvorn_compile — use graph API with static mask weights"},
    {21, "SCATTER_ALONG_AXIS not supported via libvorn_compile — use graph API with static mask weights"},
    {22, "NEG not supported via libvorn_compile — use graph API"},
    {23, "MOD not supported via libvorn_compile — use graph API"},
    {24, "SINH not supported via libvorn_compile — use graph API"},
    {25, "COSH not supported via libvorn_compile — use graph API"},
    {26, "TAN not supported via libvorn_compile — use graph API"},
    {27, "ASIN not supported via libvorn_compile — use graph API"},
    {28, "ACOS not supported via libvorn_compile — use graph API"},
    {29, "RESHAPE not supported via libvorn_compile (use graph API)"},
    {30, "CONCAT not supported via libvorn_compile (use graph API)"},
    {31, "SLICE_BY_INDEX not supported via libvorn_compile (use graph API)"},
    {32, "REDUCE_SUM not supported via libvorn_compile (use graph API)"},
    {33, "REDUCE_MEAN not supported via libvorn_compile (use graph API)"},
    {34, "REDUCE_MAX not supported via libvorn_compile (use graph API)"},
    {35, "op 35 not supported"},
    {36, "op 36 not supported"},
    {37, "op 37 not supported"},
    {38, "op 38 not supported"},
    {39, "op 39 not supported"},
    {40, "SELECT not supported via libvorn_compile — use graph API with 3 inputs (condition, x, y)"},
    {41, "op 41 not supported"},
    {42, "op 42 not supported"},
    {43, "op 43 not supported"},
    {44, "op 44 not supported"},
    {45, "op 45 not supported"},
    {46, "op 46 not supported"},
    {47, "op 47 not supported"},
    {48, "op 48 not supported"},
    {49, "op 49 not supported"},
    {100, "op 100 not supported"},
    {-1, "op -1 not supported"},
};

// Every code is tried on the same valid shape [1, 64, 1, 32] with no weights, so only the op
// decides the outcome. SCOPED_TRACE names the code when an expectation fails.
TEST(CompileRefusals, EachRefusedOpGivesItsMessage) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.op);
    EXPECT_EQ(libvorn_compile(r.op, shape4(64, 32), nullptr, 0), nullptr);
    // The last error is compared right after each call, before the next call is made.
    EXPECT_STREQ(libvorn_last_error(), r.message);
  }
}

TEST(CompileRefusals, ShapeAndGeneratorErrors) {
  // With a rank of 3, the fourth value 256 is not used, so S comes out as 8 and breaks the
  // multiple-of-16 rule.
  libvorn_shape_t three{{1, 64, 1, 256}, 3};  // S defaults to 8
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_GELU, three, nullptr, 0), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "Invalid shape: ANE: S must be > 0 and multiple of 16, got 8");

  // Both the batch of 2 and the S of 8 break the rules here, and the expected text names the
  // batch.
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_GELU, libvorn_shape_t{{2, 64, 2, 8}, 4}, nullptr, 0), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "Invalid shape: ANE: batch must be 1, got 2");

  // The shape is checked before the op is looked at.
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_CONV2D, shape4(0, 16), nullptr, 0), nullptr);
  // CONV2D would be refused as an op, yet C = 0 is what gets reported.
  EXPECT_STREQ(libvorn_last_error(), "Invalid shape: ANE: C must be in [1, 16384], got 0");

  // [1, 40, 1, 64] passes the shape check. The build then fails on an S of 40, the input's C,
  // which is not a multiple of 16.
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_TRANSPOSE, shape4(40, 64), nullptr, 0), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "MIL build failed: ANE: S must be > 0 and multiple of 16, got 40");
}

// Weights that are missing, or null with a byte count, are refused at the
// call (they used to fail deep in the runtime's compile, the message carrying
// its prefix twice), and nothing enters the cache.
TEST(CompileRefusals, MissingWeightsAreRefusedAtTheCall) {
  // Needs the runtime, because the cache size is compared before and after the calls.
  ASSERT_EQ(libvorn_available(), 1);
  const uint64_t size_before = libvorn_cache_size_bytes();
  const struct {
    int op;
    size_t bytes;
    const char* message;
  } kCases[] = {
      {LIBVORN_OP_MATMUL, 0, "libvorn_compile: op 0 needs weights (weight.bin), none given"},
      {LIBVORN_OP_MATMUL, 32 * 32 * 2, "libvorn_compile: weights is null but weights_len is 2048"},
      {LIBVORN_OP_RMSNORM, 0, "libvorn_compile: op 10 needs weights (scale.bin), none given"},
      {LIBVORN_OP_LAYER_NORM, 0, "libvorn_compile: op 2 needs weights (gamma.bin and beta.bin), none given"},
      {LIBVORN_OP_GELU, 64, "libvorn_compile: weights is null but weights_len is 64"},
  };
  // Every case passes null weights: a count of zero reads as missing weights, and a nonzero count
  // as null with a length. The op appears in the text as its number: MATMUL as 0, LAYER_NORM as 2,
  // RMSNORM as 10.
  for (const auto& c : kCases) {
    EXPECT_EQ(libvorn_compile(c.op, shape4(32, 16), nullptr, c.bytes), nullptr) << c.message;
    EXPECT_STREQ(libvorn_last_error(), c.message);
  }
  // An unchanged cache size shows that no refused call added an entry.
  EXPECT_EQ(libvorn_cache_size_bytes(), size_before);
}

// Layer norm's weights split into gamma and beta of whole fp16 values or not
// at all: an odd count (whose last byte went unused) and halves of an odd
// count (half an fp16 value each) are refused by both of LAYER_NORM's codes.
TEST(CompileRefusals, LayerNormWeightsThatDoNotSplitIntoWholeValues) {
  ASSERT_EQ(libvorn_available(), 1);
  const uint64_t size_before = libvorn_cache_size_bytes();
  const std::vector<uint8_t> weights(4 * 32 + 2, 0);  // C = 32: gamma and beta are 64 bytes each
  // Both layer-norm codes go through the same check and produce the same text.
  for (int op : {LIBVORN_OP_LAYER_NORM, LIBVORN_OP_LAYERNORM}) {
    // With C = 32, a whole split is 128 bytes. 129 and 127 are odd counts. 130 halves into 65
    // bytes each, which is 32.5 fp16 values. All three are refused.
    for (size_t bytes : {size_t(4 * 32 + 1), size_t(4 * 32 + 2), size_t(4 * 32 - 1)}) {
      EXPECT_EQ(libvorn_compile(op, shape4(32, 16), weights.data(), bytes), nullptr) << bytes;
      EXPECT_EQ(libvorn_last_error(), "libvorn_compile: layer norm weights of " + std::to_string(bytes) +
                                          " bytes do not split into gamma and beta of whole fp16 values");
    }
  }
  EXPECT_EQ(libvorn_cache_size_bytes(), size_before);
  // Exactly 128 bytes from the same buffer compiles, which shows the refusal is about the split
  // alone.
  libvorn_handle_t* whole = libvorn_compile(LIBVORN_OP_LAYER_NORM, shape4(32, 16), weights.data(), 4 * 32);
  EXPECT_NE(whole, nullptr) << libvorn_last_error();
  libvorn_release(whole);
}

// A failure inside the runtime's compile carries its prefix once.
TEST(CompileRefusals, RuntimeCompileFailureNamesItsReasonOnce) {
  ASSERT_EQ(libvorn_available(), 1);
  const uint64_t size_before = libvorn_cache_size_bytes();
  const std::vector<uint16_t> short_weights(7, 0x3C00);
  // Fourteen bytes of non-null weights pass the call's own checks, so the failure comes from the
  // runtime's compile, whose text names weight.bin.
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_MATMUL, shape4(32, 16), short_weights.data(), 14), nullptr);
  const std::string error = libvorn_last_error();
  // rfind from position 0 checks that the text starts with the prefix.
  EXPECT_EQ(error.rfind("ANE compile failed: ", 0), 0u) << error;
  EXPECT_EQ(error.find("ANE compile failed: ANE compile failed"), std::string::npos) << error;
  EXPECT_NE(error.find("weight.bin"), std::string::npos) << error;
  // A compile that fails inside the runtime leaves the cache size unchanged too.
  EXPECT_EQ(libvorn_cache_size_bytes(), size_before);
}

// The interrupt check runs between the requests of a batch: a stop leaves
// the remaining handles null.
TEST(CompileRefusals, InterruptCheckStopsABatchBetweenRequests) {
  ASSERT_EQ(libvorn_available(), 1);
  const libvorn_compile_request_t requests[3] = {
      {LIBVORN_OP_SILU, shape4(8, 48), nullptr, 0},
      {LIBVORN_OP_GELU, shape4(8, 48), nullptr, 0},
      {LIBVORN_OP_SOFTMAX, shape4(8, 48), nullptr, 0},
  };
  libvorn_handle_t* handles[3] = {nullptr, nullptr, nullptr};
  int calls = 0;
  // The check answers 1 (stop) only on its first call, and calls counts how often it ran. A count
  // of 1 shows it first ran after the first request had compiled.
  libvorn_set_interrupt_check([](void* context) { return ++*static_cast<int*>(context) == 1 ? 1 : 0; }, &calls);
  EXPECT_EQ(libvorn_compile_batch(requests, 3, handles), LIBVORN_ERR_BATCH);
  // Cleared before the checks, so the hook, which points at the local calls, does not outlive this
  // test.
  libvorn_set_interrupt_check(nullptr, nullptr);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_compile_batch: interrupted after 1 of 3 requests");
  EXPECT_EQ(calls, 1);
  // Only the first request was compiled before the stop, and its handle still has to be released.
  EXPECT_NE(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_EQ(handles[2], nullptr);
  libvorn_release(handles[0]);
}

TEST(CompileRefusals, CpuBackendRefusesNewKeysButServesCachedOnes) {
  ASSERT_EQ(libvorn_available(), 1);
  // Compiled before the backend changes, so the key for S = 48 is in the cache.
  libvorn_handle_t* cached = libvorn_compile(LIBVORN_OP_SILU, shape4(32, 48), nullptr, 0);
  ASSERT_NE(cached, nullptr) << libvorn_last_error();
  libvorn_set_backend("cpu");
  // A new key, with S = 64, is refused under the cpu backend.
  EXPECT_EQ(libvorn_compile(LIBVORN_OP_SILU, shape4(32, 64), nullptr, 0), nullptr);
  const std::string refused = libvorn_last_error();
  // The cached key for S = 48 is still handed out under the cpu backend.
  libvorn_handle_t* again = libvorn_compile(LIBVORN_OP_SILU, shape4(32, 48), nullptr, 0);
  // set_backend(nullptr) is called before any check, so it runs even when a check fails.
  libvorn_set_backend(nullptr);
  EXPECT_EQ(refused, "ANE unavailable: ");  // the load error is empty: the runtime did load
  EXPECT_NE(again, nullptr);
  libvorn_release(again);
  libvorn_release(cached);
}

TEST(CompileRefusals, BatchKeepsGoingPastAFailure) {
  // 64 fp16 ones (128 bytes): the unit scale the RMS-norm request needs for C = 64.
  std::vector<uint16_t> weights(64, 0x3C00);
  const libvorn_compile_request_t requests[] = {
      {LIBVORN_OP_GELU, shape4(64, 32), nullptr, 0},
      {LIBVORN_OP_CONV2D, shape4(64, 32), nullptr, 0},
      {LIBVORN_OP_RMSNORM, shape4(64, 32), weights.data(), weights.size() * 2},
  };
  libvorn_handle_t* handles[3] = {nullptr, nullptr, nullptr};
  // stderr is captured at debug level around the batch call only, so the log holds that call's
  // warnings.
  LogCapture capture;
  // One failing request makes the batch return LIBVORN_ERR_BATCH, while the requests around it
  // still get handles.
  EXPECT_EQ(libvorn_compile_batch(requests, 3, handles), LIBVORN_ERR_BATCH);
  const std::string log = capture.finish();
  EXPECT_NE(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_NE(handles[2], nullptr);
  EXPECT_TRUE(has_line(log, "[libvorn:WARN] libvorn_compile_batch: request 1 failed: CONV2D not "
                            "supported via libvorn_compile — use libvorn_matmul_f16 for projections"))
      << log;
  // After the per-request warning comes one summary line for the whole batch.
  EXPECT_TRUE(has_line(log, "[libvorn:WARN] compile_batch: 3 requests completed with some failures"))
      << log;
  // The handles that came back run: GELU, and the RMS norm with its unit scale.
  const std::vector<uint16_t> x = random_half(64 * 32, -2.0f, 2.0f, 41);
  std::vector<double> gelu(x.size()), rms(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = half_to_float(x[i]);
    // The tanh form of GELU, computed in double from the same fp16 inputs.
    gelu[i] = 0.5 * v * (1.0 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
  }
  // Elements are laid out channel by channel: (c, s) sits at c * 32 + s, and the mean square is
  // taken over the 64 channels at each position s.
  for (size_t s = 0; s < 32; ++s) {
    double mean_square = 0;
    for (size_t c = 0; c < 64; ++c) mean_square += std::pow(half_to_float(x[c * 32 + s]), 2) / 64;
    // 0x1p-10 is 2 to the power -10; the expected values add it under the square root.
    for (size_t c = 0; c < 64; ++c) rms[c * 32 + s] = half_to_float(x[c * 32 + s]) / std::sqrt(mean_square + 0x1p-10);
  }
  for (const auto& [handle, want] : {std::pair<libvorn_handle_t*, const std::vector<double>*>{handles[0], &gelu},
                                     {handles[2], &rms}}) {
    std::vector<uint16_t> y(x.size(), 0x7E00);
    ASSERT_EQ(libvorn_execute(handle, x.data(), y.data(), shape4(64, 32)), LIBVORN_OK) << libvorn_last_error();
    // Each element may differ by 0.01 plus 1% of its expected magnitude.
    EXPECT_TRUE(close_to(y, *want, 1e-2, 1e-2));
  }
  // The loop also releases handles[1], which is null, a case the last test expects release to
  // accept.
  for (auto* h : handles) libvorn_release(h);

  libvorn_handle_t* two[2];
  const libvorn_compile_request_t good[] = {requests[0], requests[2]};
  // Without the CONV2D request, the same two requests return LIBVORN_OK.
  EXPECT_EQ(libvorn_compile_batch(good, 2, two), LIBVORN_OK);
  libvorn_release(two[0]);
  libvorn_release(two[1]);

  // A count of 0, a null request array and a null handle array each return LIBVORN_ERR_INVALID.
  EXPECT_EQ(libvorn_compile_batch(requests, 0, handles), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_compile_batch: null argument or num_requests == 0");
  EXPECT_EQ(libvorn_compile_batch(nullptr, 3, handles), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_compile_batch(requests, 3, nullptr), LIBVORN_ERR_INVALID);
}

TEST(ExecuteErrors, NullArgumentsAndReleaseOfNull) {
  // ADD compiles without weights, giving a live handle against which null buffers are tried.
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_ADD, shape4(16, 16), nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> data(16 * 16);
  // A null output is refused with the same text as a null handle.
  EXPECT_EQ(libvorn_execute(handle, data.data(), nullptr, shape4(16, 16)), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_execute: null argument");
  EXPECT_EQ(libvorn_execute(nullptr, data.data(), data.data(), shape4(16, 16)), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_execute: null argument");
  // execute2 refuses a null third argument, and its text carries its own function name.
  EXPECT_EQ(libvorn_execute2(handle, data.data(), nullptr, data.data(), shape4(16, 16)),
            LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_execute2: null argument");
  EXPECT_EQ(libvorn_delta_reload(nullptr), LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_delta_reload: null handle");
  libvorn_release(handle);
  // Releasing null is expected to return without effect.
  libvorn_release(nullptr);
}

}  // namespace
}  // namespace vorn::test
