// An execute whose shape disagrees with the compiled program's byte counts is
// refused before any copy. The buffers here are exactly the program's size,
// so a copy of the caller's larger count would be caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// A shape passed to execute, paired with the exact last_error text it must produce.
struct Mismatch {
  libvorn_shape_t shape;
  const char* message;
};

// The program is compiled for 64 * 256 half values at 2 bytes each, 32768 bytes; every case below
// disagrees with that count.
TEST(ExecuteShapeBounds, MismatchedByteCountIsRefusedAndNothingIsWritten) {
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_GELU, shape4(64, 256), nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  const std::vector<uint16_t> input(64 * 256, 0x3C00);
  // Cases are double and half the sequence, an ndim of 3 reported as the message shows, and a
  // negative channel count giving a negative byte count. Four dims of 65536 give 2^64 elements and
  // 2^65 bytes, past what 64 bits hold, so that one is reported as more than 2^63.
  const Mismatch cases[] = {
      {shape4(64, 512), "libvorn_execute: shape [1, 64, 1, 512] gives 65536 bytes, program expects 32768"},
      {shape4(64, 128), "libvorn_execute: shape [1, 64, 1, 128] gives 16384 bytes, program expects 32768"},
      {libvorn_shape_t{{1, 64, 1, 256}, 3},
       "libvorn_execute: shape [1, 64, 1, 8] gives 1024 bytes, program expects 32768"},
      {shape4(-64, 256), "libvorn_execute: shape [1, -64, 1, 256] gives -32768 bytes, program expects 32768"},
      {libvorn_shape_t{{65536, 65536, 65536, 65536}, 4},
       "libvorn_execute: shape [65536, 65536, 65536, 65536] gives more than 2^63 bytes, program expects "
       "32768"},
  };
  for (const Mismatch& m : cases) {
    SCOPED_TRACE(m.message);
    // Refilled for each case so that a write by any refused call shows.
    std::vector<uint16_t> output(64 * 256, 0xABCD);
    EXPECT_EQ(libvorn_execute(handle, input.data(), output.data(), m.shape), LIBVORN_ERR_INVALID);
    EXPECT_STREQ(libvorn_last_error(), m.message);
    // An unchanged buffer shows the refusal came before any copy into output.
    EXPECT_EQ(output, std::vector<uint16_t>(64 * 256, 0xABCD));
  }
  libvorn_release(handle);
}

// ADD compiled at 32 x 64 expects 4096 bytes; passing 64 x 64 doubles that to 8192.
TEST(ExecuteShapeBounds, TwoInputExecuteChecksTheSameWay) {
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_ADD, shape4(32, 64), nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  const std::vector<uint16_t> a(32 * 64, 0x3C00), b(32 * 64, 0x4000);
  std::vector<uint16_t> output(32 * 64, 0xABCD);
  EXPECT_EQ(libvorn_execute2(handle, a.data(), b.data(), output.data(), shape4(64, 64)),
            LIBVORN_ERR_INVALID);
  EXPECT_STREQ(libvorn_last_error(),
               "libvorn_execute2: shape [1, 64, 1, 64] gives 8192 bytes, program expects 4096");
  EXPECT_EQ(output, std::vector<uint16_t>(32 * 64, 0xABCD));
  // The right count runs: 1 + 2 = 3 everywhere.
  ASSERT_EQ(libvorn_execute2(handle, a.data(), b.data(), output.data(), shape4(32, 64)), LIBVORN_OK)
      << libvorn_last_error();
  // 3.0 is exact in fp16, so the whole buffer is compared for equality.
  EXPECT_EQ(output, std::vector<uint16_t>(32 * 64, float_to_half(3.0f)));
  libvorn_release(handle);
}

}  // namespace
}  // namespace vorn::test
