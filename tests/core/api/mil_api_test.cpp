// Raw MIL programs through the C API: argument checks, weight files, surface
// sizing, runtime failures and the stats variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "core/handle.h"
#include "libvorn.h"
#include "runtime/ane_program.h"
#include "runtime/surface_pool.h"

namespace vorn::test {
namespace {

// z = x + x for x of `n` values.
std::string doubling_program(int n) {
  const std::string t = "tensor<fp16, [1, 1, 1, " + std::to_string(n) + "]>";
  return kHeader + "    func main<ios18>(" + t + " x) {\n        " + t +
         " z = add(x=x, y=x)[name=string(\"z\")];\n    } -> (z);\n}\n";
}

// z = x + max(y): x of 50 values, y of 35000, so 100 and 70000 input bytes.
const std::string kTwoSizesProgram =
    kHeader +
    "    func main<ios18>(tensor<fp16, [1, 1, 1, 50]> x, tensor<fp16, [1, 1, 1, 35000]> y) {\n"
    "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([3])];\n"
    "        bool kd = const()[name=string(\"kd\"), val=bool(true)];\n"
    "        tensor<fp16, [1, 1, 1, 1]> m = reduce_max(x=y, axes=ax, keep_dims=kd)[name=string(\"m\")];\n"
    "        tensor<fp16, [1, 1, 1, 50]> z = add(x=x, y=m)[name=string(\"z\")];\n"
    "    } -> (z);\n}\n";

// z = x + w, w read from "w.bin" (32 values).
const std::string kWeightProgram =
    kHeader +
    "    func main<ios18>(tensor<fp16, [1, 1, 1, 32]> x) {\n"
    "        tensor<fp16, [1,1,1,32]> w = const()[name=string(\"w\"), val=tensor<fp16, [1,1,1,32]>"
    "(BLOBFILE(path=string(\"@model_path/weights/w.bin\"), offset=uint64(64)))];\n"
    "        tensor<fp16, [1, 1, 1, 32]> z = add(x=x, y=w)[name=string(\"z\")];\n"
    "    } -> (z);\n}\n";

// Takes every idle buffer of `size` out of the pool and holds it, so that
// afterwards the only idle buffers of that size are those a run gave back.
struct DrainedPool {
  explicit DrainedPool(std::initializer_list<uint64_t> sizes) {
    for (uint64_t size : sizes) {
      while (pool.idle_count(size) != 0) held.push_back(pool.acquire(size));
    }
  }
  ~DrainedPool() {
    for (auto& buffer : held) pool.release(buffer);
  }
  runtime::SurfacePool& pool = runtime::SurfacePool::instance();
  std::vector<runtime::SurfaceBufferPtr> held;
};

class MilApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(libvorn_available(), 1); }
};

// Each of the three calls fails before compiling, and the message names the first null argument
// the checks meet: the text first, then the size array while num_weights is 1, then a null name in
// slot 0.
TEST_F(MilApi, CompileArgumentChecks) {
  EXPECT_EQ(libvorn_mil_compile(nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_compile: null mil_text");

  const char* names[] = {"w.bin"};
  std::vector<uint16_t> payload(32, 0);
  const void* data[] = {payload.data()};
  // Names and data are given but sizes is null, so the weight arrays are refused as a group.
  EXPECT_EQ(libvorn_mil_compile(kWeightProgram.c_str(), names, data, nullptr, 1), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_compile: null weight arrays with num_weights > 0");

  const size_t sizes[] = {64};
  const char* null_name[] = {nullptr};
  EXPECT_EQ(libvorn_mil_compile(kWeightProgram.c_str(), null_name, data, sizes, 1), nullptr);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_compile: null weight name or data at index 0");

  // The caller's names become paths in the model directory: none may leave it.
  for (const char* unsafe : {"../w.bin", "/tmp/w.bin", "", "a/../../w.bin"}) {
    const char* unsafe_names[] = {unsafe};
    EXPECT_EQ(libvorn_mil_compile(kWeightProgram.c_str(), unsafe_names, data, sizes, 1), nullptr) << unsafe;
    EXPECT_EQ(std::string(libvorn_last_error()),
              std::string("libvorn_mil_compile: ane_compile_load: invalid weight file name '") + unsafe + "'");
  }

  // With no weights, all three arrays may be null when the count is 0.
  libvorn_mil_t* no_weights = libvorn_mil_compile(doubling_program(16).c_str(), nullptr, nullptr, nullptr, 0);
  EXPECT_NE(no_weights, nullptr) << libvorn_last_error();
  libvorn_mil_release(no_weights);
  // Releasing a null handle is accepted and has no effect the test can observe.
  libvorn_mil_release(nullptr);
}

TEST_F(MilApi, InvalidTextCarriesTheCompilersMessage) {
  // Replaces the three letters of "add" with "frob", giving an operation the compiler does not
  // know. The position is found in one copy of the text and applied to another, identical copy.
  const std::string text = doubling_program(16).replace(doubling_program(16).find("add("), 3, "frob");
  EXPECT_EQ(libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0), nullptr);
  const std::string error = libvorn_last_error();
  // rfind with position 0 is a prefix test: the message must start with the API name and then the
  // compiler's own location in model.mil.
  EXPECT_EQ(error.rfind("libvorn_mil_compile: ANE compile failed: model.mil:", 0), 0u) << error;
  EXPECT_NE(error.find("frob"), std::string::npos) << error;
}

TEST_F(MilApi, WeightPayloadBecomesAFileBehindTheHeader) {
  std::vector<uint16_t> w(32);
  // The values run 0, 0.5, …, 15.5. Half precision holds each of them exactly, and each sum 1 +
  // 0.5·i as well, so the check after the run can compare for exact equality.
  for (int i = 0; i < 32; ++i) w[i] = float_to_half(0.5f * i);
  const char* names[] = {"w.bin"};
  const void* data[] = {w.data()};
  const size_t sizes[] = {64};
  libvorn_mil_t* handle = libvorn_mil_compile(kWeightProgram.c_str(), names, data, sizes, 1);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  // The handle keeps one file per named weight; its bytes are the file that would sit under
  // weights/.
  ASSERT_EQ(handle->program->weights.size(), 1u);
  const auto& file = handle->program->weights[0].bytes;
  // The 64-byte payload sits behind a 128-byte header: 128 + 64 = 192.
  ASSERT_EQ(file.size(), 192u);
  uint64_t size_field = 0;
  // The data-size field sits 8 bytes into the blob record at offset 64, so at 64 + 8 = 72. memcpy
  // reads it without assuming the vector's storage is 8-byte aligned.
  std::memcpy(&size_field, file.data() + 72, 8);
  EXPECT_EQ(size_field, 64u);
  // The payload is copied unchanged from offset 128 onward.
  EXPECT_EQ(std::memcmp(file.data() + 128, w.data(), 64), 0);

  std::vector<uint16_t> x(32, float_to_half(1.0f)), z(32, 0);
  const void* inputs[] = {x.data()};
  const size_t in_sizes[] = {64};
  void* outputs[] = {z.data()};
  const size_t out_sizes[] = {64};
  ASSERT_EQ(libvorn_mil_execute(handle, inputs, in_sizes, 1, outputs, out_sizes, 1), LIBVORN_OK)
      << libvorn_last_error();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(half_to_float(z[i]), 1.0f + 0.5f * i) << i;
  // This 32-value program fits on chip, so no spill is reported.
  EXPECT_EQ(libvorn_mil_sram_spill(handle), 0);
  libvorn_mil_release(handle);
}

// Two [1, 2048, 1, S] transposes live at once: at S = 4096 they fill the 32 MiB
// on chip exactly, at S = 4112 they spill, and the handle reports it.
TEST_F(MilApi, SramSpillSeesIntermediatesPastTheOnChipMemory) {
  // Builds x → a (axes 1 and 3 swapped) → b (swapped back) → y = b + x. Because y still reads x,
  // both [1, 2048, 1, S]-sized values are live together.
  auto two_transposes = [](int s) {
    const std::string t = "tensor<fp16, [1, 2048, 1, " + std::to_string(s) + "]>";
    const std::string u = "tensor<fp16, [1, " + std::to_string(s) + ", 1, 2048]>";
    return kHeader + "    func main<ios18>(" + t + " x) {\n" +
           "        tensor<int32, [4]> p = const()[name=string(\"p\"), val=tensor<int32, [4]>([0, 3, 2, 1])];\n" +
           "        " + u + " a = transpose(perm=p, x=x)[name=string(\"a\")];\n" +
           "        " + t + " b = transpose(perm=p, x=a)[name=string(\"b\")];\n" +
           "        " + t + " y = add(x=b, y=x)[name=string(\"y\")];\n" + "    } -> (y);\n}\n";
  };
  // At S = 4096 each fp16 tensor is 2048 · 4096 · 2 = 16 MiB, and two make exactly 32 MiB. At S =
  // 4112 each is 16,842,752 bytes, and the pair goes past.
  for (const auto& [s, spills] : {std::pair<int, int>{4096, 0}, {4112, 1}}) {
    SCOPED_TRACE(s);
    libvorn_mil_t* handle = libvorn_mil_compile(two_transposes(s).c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(handle, nullptr) << libvorn_last_error();
    EXPECT_EQ(libvorn_mil_sram_spill(handle), spills);
    libvorn_mil_release(handle);
  }
}

// A typed weight: the payload is a whole blob record (metadata, then int8
// data) and the text reads it at offset 128, where the library puts the payload.
TEST_F(MilApi, TypedWeightPayloadCarriesItsOwnBlobRecord) {
  std::vector<int8_t> q(32);
  // Spreads the int8 values over the range, e.g. i = 0 gives −128 and i = 10 gives −38.
  for (int i = 0; i < 32; ++i) q[i] = int8_t(i * 9 - 128);
  // 64 bytes of record metadata and then 32 data bytes, all zero unless written below.
  std::vector<uint8_t> payload(64 + q.size(), 0);
  // Type code 4 is the one accepted for the tensor<int8> declaration below; code 3 is refused
  // further down with a message that calls it uint8.
  const uint32_t sentinel = 0xDEADBEEF, int8_code = 4;
  // The library places this payload at file offset 128, so its data, 64 bytes into the payload,
  // ends up at 128 + 64 = 192. The record must give that absolute file offset.
  const uint64_t data_size = q.size(), data_offset = 192;
  std::memcpy(&payload[0], &sentinel, 4);
  std::memcpy(&payload[4], &int8_code, 4);
  std::memcpy(&payload[8], &data_size, 8);
  std::memcpy(&payload[16], &data_offset, 8);
  // The int8 data fills bytes 64 to 95 of the payload.
  std::memcpy(&payload[64], q.data(), q.size());
  const std::string text =
      kHeader +
      "    func main<ios18>(tensor<fp16, [1, 1, 1, 32]> x) {\n"
      "        tensor<int8, [1, 1, 1, 32]> q = const()[name=string(\"q\"), val=tensor<int8, [1, 1, 1, 32]>"
      "(BLOBFILE(path=string(\"@model_path/weights/q.bin\"), offset=uint64(128)))];\n"
      "        tensor<fp16, [1, 1, 1, 32]> w = constexpr_blockwise_shift_scale(data=q, scale=tensor<fp16, [1, 1, 1, 1]>"
      "([0.5]))[name=string(\"w\")];\n"
      "        tensor<fp16, [1, 1, 1, 32]> z = add(x=x, y=w)[name=string(\"z\")];\n"
      "    } -> (z);\n}\n";
  const char* names[] = {"q.bin"};
  const void* data[] = {payload.data()};
  const size_t sizes[] = {payload.size()};
  libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), names, data, sizes, 1);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> x(32, float_to_half(1.0f)), z(32, 0);
  const void* inputs[] = {x.data()};
  const size_t in_sizes[] = {64};
  void* outputs[] = {z.data()};
  const size_t out_sizes[] = {64};
  ASSERT_EQ(libvorn_mil_execute(handle, inputs, in_sizes, 1, outputs, out_sizes, 1), LIBVORN_OK)
      << libvorn_last_error();
  // constexpr_blockwise_shift_scale multiplies each int8 by the 0.5 scale, so i = 0 gives 1 + 0.5
  // · (−128) = −63.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(half_to_float(z[i]), 1.0f + 0.5f * float(q[i])) << i;
  libvorn_mil_release(handle);

  // A record whose type does not match the declared tensor is refused.
  const uint32_t uint8_code = 3;
  // Only the type code changes. The same name, data and size arrays are reused, so the refusal
  // comes from the type check alone.
  std::memcpy(&payload[4], &uint8_code, 4);
  EXPECT_EQ(libvorn_mil_compile(text.c_str(), names, data, sizes, 1), nullptr);
  const std::string error = libvorn_last_error();
  EXPECT_NE(error.find("q.bin: blob data type uint8 does not match the declared tensor<int8, [1, 1, 1, 32]>"),
            std::string::npos) << error;
}

TEST_F(MilApi, InputSurfacesTakeTheLargestInputSize) {
  libvorn_mil_t* handle = libvorn_mil_compile(kTwoSizesProgram.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  // y is all zeros except its last value, so max(y) is 3 only if the whole array arrives.
  std::vector<uint16_t> x(50), y(35000, 0), z(50, 0);
  for (int i = 0; i < 50; ++i) x[i] = float_to_half(static_cast<float>(i));
  y.back() = float_to_half(3.0f);  // only arrives if all 70000 bytes are copied
  const void* inputs[] = {x.data(), y.data()};
  const size_t in_sizes[] = {100, 70000};
  void* outputs[] = {z.data()};
  const size_t out_sizes[] = {100};
  // Drains both sizes before the run, so any idle buffer counted afterwards was handed back by
  // this execute.
  DrainedPool drained({100, 70000});
  ASSERT_EQ(libvorn_mil_execute(handle, inputs, in_sizes, 2, outputs, out_sizes, 1), LIBVORN_OK)
      << libvorn_last_error();
  // The 100-byte input did not get a surface of its own size: the run gave back two 70000-byte
  // surfaces and none of 100.
  EXPECT_EQ(drained.pool.idle_count(70000), 2u);
  EXPECT_EQ(drained.pool.idle_count(100), 0u);
  // Each z[i] = x[i] + max(y) = i + 3; e.g. z[49] = 52.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(half_to_float(z[i]), i + 3.0f) << i;
  libvorn_mil_release(handle);
}

TEST_F(MilApi, SmallOutputCopiesOnlyItsBytesBounds) {
  libvorn_mil_t* handle = libvorn_mil_compile(doubling_program(5).c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> x = {float_to_half(1), float_to_half(2), float_to_half(3), float_to_half(4),
                             float_to_half(5)};
  // One value longer than the output; the sixth entry keeps its fill pattern only if the copy
  // stops at the 10 requested bytes.
  std::vector<uint16_t> z(6, 0xABCD);
  const void* inputs[] = {x.data()};
  const size_t in_sizes[] = {10};
  void* outputs[] = {z.data()};
  const size_t out_sizes[] = {10};
  // Drains both the requested size and the minimum surface size, so the counts after the run show
  // which size the pool filed the surfaces under.
  DrainedPool drained({10, runtime::kMinSurfaceBytes});
  ASSERT_EQ(libvorn_mil_execute(handle, inputs, in_sizes, 1, outputs, out_sizes, 1), LIBVORN_OK)
      << libvorn_last_error();
  // The doubling program gives 2, 4, 6, 8 and 10 for inputs 1 to 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(half_to_float(z[i]), 2.0f * (i + 1)) << i;
  EXPECT_EQ(z[5], 0xABCD);
  // Both sides ran on 49152-byte surfaces, pooled under that size, not under 10.
  EXPECT_EQ(drained.pool.idle_count(10), 0u);
  EXPECT_EQ(drained.pool.idle_count(runtime::kMinSurfaceBytes), 2u);
  libvorn_mil_release(handle);
}

TEST_F(MilApi, RuntimeFailuresLeaveOutputsAndStatsUntouchedBounds) {
  // The program reads 65536 bytes; a 100-byte input gets a 49152-byte surface.
  const std::string text = kHeader +
                           "    func main<ios18>(tensor<fp16, [1, 64, 1, 512]> x) {\n"
                           "        tensor<fp16, [1, 64, 1, 512]> z = add(x=x, y=x)[name=string(\"z\")];\n"
                           "    } -> (z);\n}\n";
  libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  // Fill patterns; the checks below compare z against its fill to prove a failed run wrote
  // nothing.
  std::vector<uint8_t> x(100, 1), z(100, 0xAB);
  const void* inputs[] = {x.data()};
  const size_t in_sizes[] = {100};
  void* outputs[] = {z.data()};
  const size_t out_sizes[] = {100};
  libvorn_mil_stats_t stats;
  // Filling the stats record with a fixed byte pattern and keeping a copy lets a byte-wise compare
  // detect any field the failed call wrote.
  std::memset(&stats, 0x5A, sizeof stats);
  const libvorn_mil_stats_t before = stats;
  // Arrays shorter than the tensors are refused before the run.
  EXPECT_EQ(libvorn_mil_execute_stats(handle, inputs, in_sizes, 1, outputs, out_sizes, 1, &stats),
            LIBVORN_ERR_INVALID);
  // The message gives both sizes in bytes and in fp16 values, each value being 2 bytes: 100 bytes
  // is 50 values, and 65536 bytes is 32768 values.
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_execute_stats: input 0 has 100 bytes (50 fp16 values), the program reads 65536 bytes (32768 fp16 values)");
  EXPECT_EQ(z, std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0);
  // Zero inputs with null arrays gets past the argument checks but fails as a runtime error. The
  // stats record is still left as it was.
  EXPECT_EQ(libvorn_mil_execute_stats(handle, nullptr, nullptr, 0, outputs, out_sizes, 1, &stats),
            LIBVORN_ERR_RUNTIME);
  // Only the prefix is fixed here. The line after the prefix comes from the runtime layer, spelled
  // out below for the plain execute.
  EXPECT_EQ(std::string(libvorn_last_error()).rfind("libvorn_mil_execute_stats: ", 0), 0u);
  EXPECT_EQ(z, std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0);

  // No inputs passes the argument checks and fails in the runtime.
  EXPECT_EQ(libvorn_mil_execute(handle, nullptr, nullptr, 0, outputs, out_sizes, 1), LIBVORN_ERR_RUNTIME);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_execute: ane_execute_multi: empty inputs or outputs");
  // So does a run without outputs.
  EXPECT_EQ(libvorn_mil_execute(handle, inputs, in_sizes, 1, nullptr, nullptr, 0), LIBVORN_ERR_RUNTIME);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_execute: ane_execute_multi: empty inputs or outputs");
  libvorn_mil_release(handle);
}

// A program whose outputs come from its constants alone takes no inputs: one
// output is a constant, one computed from constants, through both the
// positional and the named call.
TEST_F(MilApi, ProgramWithoutInputsRunsOnItsConstants) {
  const std::string text =
      kHeader +
      "    func main<ios18>() {\n"
      "        tensor<fp16, [2, 3]> a = const()[name=string(\"a\"), val=tensor<fp16, [2, 3]>([1, 2, 3, 4, 5, 6])];\n"
      "        tensor<fp16, [3]> b = const()[name=string(\"b\"), val=tensor<fp16, [3]>([0.5, -1, 4])];\n"
      "        tensor<fp16, [2, 3]> z = mul(x=a, y=b)[name=string(\"z\")];\n"
      "    } -> (a, z);\n}\n";
  libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  // A program declared with an empty parameter list reports zero inputs.
  EXPECT_EQ(libvorn_mil_num_inputs(handle), 0);
  const float b[3] = {0.5f, -1.f, 4.f};
  std::vector<uint16_t> want_a(6), want_z(6);
  for (int i = 0; i < 6; ++i) {
    want_a[size_t(i)] = float_to_half(float(i + 1));
    // b broadcasts along the last axis of a, so element i uses b[i % 3]; e.g. i = 4 is 5 · (−1) =
    // −5.
    want_z[size_t(i)] = float_to_half(float(i + 1) * b[i % 3]);
  }
  std::vector<uint16_t> a(6, 0xABCD), z(6, 0xABCD);
  void* outputs[] = {a.data(), z.data()};
  // Each output is 2 · 3 fp16 values, that is 12 bytes.
  const size_t sizes[] = {12, 12};
  ASSERT_EQ(libvorn_mil_execute(handle, nullptr, nullptr, 0, outputs, sizes, 2), LIBVORN_OK) << libvorn_last_error();
  EXPECT_EQ(a, want_a);
  EXPECT_EQ(z, want_z);

  std::fill(z.begin(), z.end(), 0xABCD);
  // Asks for z by name alone; a is not requested, so the named call lets the caller pick a subset
  // of outputs.
  const libvorn_named_output_t named[] = {{"z", z.data(), 12}};
  ASSERT_EQ(libvorn_mil_execute_named(handle, nullptr, 0, named, 1), LIBVORN_OK) << libvorn_last_error();
  EXPECT_EQ(z, want_z);
  libvorn_mil_release(handle);
}

TEST_F(MilApi, StatsVariantRunsLikeExecuteAndFillsTheRecord) {
  libvorn_mil_t* handle = libvorn_mil_compile(doubling_program(16).c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> x(16, float_to_half(1.5f)), z(16, 0);
  const void* inputs[] = {x.data()};
  const size_t sizes[] = {32};
  void* outputs[] = {z.data()};
  // A null stats pointer is accepted and the call behaves like plain execute. The same 32-byte
  // size array serves for the input and for the output.
  ASSERT_EQ(libvorn_mil_execute_stats(handle, inputs, sizes, 1, outputs, sizes, 1, nullptr), LIBVORN_OK);
  EXPECT_EQ(z, std::vector<uint16_t>(16, float_to_half(3.0f)));
  libvorn_mil_stats_t stats;
  std::memset(&stats, 0x5A, sizeof stats);
  std::fill(z.begin(), z.end(), 0);
  ASSERT_EQ(libvorn_mil_execute_stats(handle, inputs, sizes, 1, outputs, sizes, 1, &stats), LIBVORN_OK);
  EXPECT_EQ(z, std::vector<uint16_t>(16, float_to_half(3.0f)));
  // The counter library is found beside the runtime: the record holds the
  // run's figures: x read as both operands and z written, 96 bytes at 20
  // units each, and 16 additions at half a unit.
  EXPECT_EQ(stats.available, 1);
  // With those figures the expected total is 20 · 96 + 8 = 1928 units.
  EXPECT_EQ(stats.ane_energy_units, 20 * 96 + 16 / 2);
  EXPECT_GT(stats.ane_bw_utilization, 0.f);
  EXPECT_LE(stats.ane_bw_utilization, 1.f);
  // The record uses its bandwidth state and throttle fields for a run with no throttling and at
  // least state 1.
  EXPECT_GE(stats.peak_bw_state, 1);
  EXPECT_EQ(stats.throttle_ns, 0u);
  libvorn_mil_release(handle);
}

TEST_F(MilApi, ExecuteArgumentChecks) {
  libvorn_mil_t* handle = libvorn_mil_compile(doubling_program(16).c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> buffer(16);
  const void* inputs[] = {buffer.data()};
  void* outputs[] = {buffer.data()};
  const size_t sizes[] = {32};
  // Each case makes exactly one pointer null and gives the message suffix both execute variants
  // must report for it.
  struct Case {
    libvorn_mil_t* handle;
    const void* const* inputs;
    const size_t* input_sizes;
    void* const* outputs;
    const size_t* output_sizes;
    const char* suffix;
  };
  // The handle is checked before the arrays, and for each side one message covers both the data
  // array and the size array.
  const Case cases[] = {
      {nullptr, inputs, sizes, outputs, sizes, "null handle"},
      {handle, nullptr, sizes, outputs, sizes, "null input arrays"},
      {handle, inputs, nullptr, outputs, sizes, "null input arrays"},
      {handle, inputs, sizes, nullptr, sizes, "null output arrays"},
      {handle, inputs, sizes, outputs, nullptr, "null output arrays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(libvorn_mil_execute(c.handle, c.inputs, c.input_sizes, 1, c.outputs, c.output_sizes, 1),
              LIBVORN_ERR_INVALID);
    EXPECT_EQ(std::string(libvorn_last_error()), std::string("libvorn_mil_execute: ") + c.suffix);
    // Zero-initialised so the stats variant gets a valid, non-null record and fails only on the
    // argument under test.
    libvorn_mil_stats_t stats{};
    EXPECT_EQ(libvorn_mil_execute_stats(c.handle, c.inputs, c.input_sizes, 1, c.outputs,
                                        c.output_sizes, 1, &stats),
              LIBVORN_ERR_INVALID);
    EXPECT_EQ(std::string(libvorn_last_error()), std::string("libvorn_mil_execute_stats: ") + c.suffix);
  }
  // The spill query is silent on a null handle.
  EXPECT_EQ(libvorn_mil_sram_spill(nullptr), -1);
  // The last error still holds the message from the final loop case, which shows that the spill
  // query sets no error of its own.
  EXPECT_STREQ(libvorn_last_error(), "libvorn_mil_execute_stats: null output arrays");
  libvorn_mil_release(handle);
}


// z = x + y for x and y of 1024 values: a run with shorter (or longer) arrays
// is refused before anything is copied, so an earlier run's surface contents
// are never read as the missing values.
TEST_F(MilApi, BuffersOfAnotherSizeAreRefusedBeforeAnyCopy) {
  const std::string t = "tensor<fp16, [1, 1, 1, 1024]>";
  const std::string text = kHeader + "    func main<ios18>(" + t + " x, " + t + " y) {\n        " + t +
                           " z = add(x=x, y=y)[name=string(\"z\")];\n    } -> (z);\n}\n";
  libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> ones(1024, float_to_half(1)), z(1024, 0);
  const void* full[] = {ones.data(), ones.data()};
  void* outputs[] = {z.data()};
  const size_t full_sizes[] = {2048, 2048};
  // A first full run leaves surfaces that hold ones. The refused runs below use threes, so a copy
  // of a short array could otherwise leave an earlier run's values in the unfilled part.
  ASSERT_EQ(libvorn_mil_execute(handle, full, full_sizes, 2, outputs, full_sizes, 1), LIBVORN_OK)
      << libvorn_last_error();
  // Index 600 lies in the upper half of the 1024 values, past where a 512-value short input would
  // stop.
  ASSERT_EQ(half_to_float(z[600]), 2.0f);

  std::vector<uint16_t> big(2048, float_to_half(3)), out(2048, 0xABCD);
  const void* big_inputs[] = {big.data(), big.data()};
  void* big_outputs[] = {out.data()};
  struct Case {
    size_t in0, in1, out;
    const char* message;
  } cases[] = {
      {1024, 1024, 2048, "libvorn_mil_execute: input 0 has 1024 bytes (512 fp16 values), the program reads 2048 bytes (1024 fp16 values)"},
      {2048, 1024, 2048, "libvorn_mil_execute: input 1 has 1024 bytes (512 fp16 values), the program reads 2048 bytes (1024 fp16 values)"},
      {2048, 4096, 2048, "libvorn_mil_execute: input 1 has 4096 bytes (2048 fp16 values), the program reads 2048 bytes (1024 fp16 values)"},
      {2048, 2048, 1024, "libvorn_mil_execute: output 0 has 1024 bytes (512 fp16 values), the program writes 2048 bytes (1024 fp16 values)"},
      {2048, 2048, 4096, "libvorn_mil_execute: output 0 has 4096 bytes (2048 fp16 values), the program writes 2048 bytes (1024 fp16 values)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t in_sizes[] = {c.in0, c.in1};
    const size_t out_sizes[] = {c.out};
    EXPECT_EQ(libvorn_mil_execute(handle, big_inputs, in_sizes, 2, big_outputs, out_sizes, 1), LIBVORN_ERR_INVALID);
    EXPECT_STREQ(libvorn_last_error(), c.message);
    // The output keeps its fill pattern in every case, so no failed call copied anything back.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0xABCD; }));
  }
  libvorn_mil_release(handle);
}

}  // namespace
}  // namespace vorn::test
