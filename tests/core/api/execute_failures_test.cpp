// Failures of the execute calls past their argument checks: a handle whose
// entry holds no program, and a program the runtime refuses to run. Neither
// may touch the caller's output.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "core/compile_cache.h"
#include "core/handle.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

constexpr uint16_t kUntouched = 0xABCD;

TEST(ExecuteFailures, HandleWithoutProgram) {
  // Only a failed matmul compile caches such an entry; a handle never gets one
  // through the API, but the execute calls must still refuse it cleanly.
  libvorn_handle_t handle;
  handle.entry = std::make_shared<core::CacheEntry>();
  handle.op = LIBVORN_OP_ADD;
  handle.shape = shape4(16, 16);
  const std::vector<uint16_t> in(16 * 16, 0x3C00);
  std::vector<uint16_t> out(16 * 16, kUntouched);

  EXPECT_EQ(libvorn_execute(&handle, in.data(), out.data(), shape4(16, 16)), LIBVORN_ERR_NO_PROGRAM);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_execute: no ANE program available");
  EXPECT_EQ(libvorn_execute2(&handle, in.data(), in.data(), out.data(), shape4(16, 16)),
            LIBVORN_ERR_NO_PROGRAM);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_execute2: no ANE program available");
  EXPECT_EQ(libvorn_delta_reload(&handle), LIBVORN_ERR_NO_PROGRAM);
  EXPECT_STREQ(libvorn_last_error(), "libvorn_delta_reload: handle is not ANE-compiled");
  EXPECT_EQ(out, std::vector<uint16_t>(16 * 16, kUntouched));
}

// A two-input program run with one input, and a one-input program run with
// two: the byte counts agree, the runtime refuses the request.
TEST(ExecuteFailures, RuntimeRefusalReportsTheRuntimeText) {
  ASSERT_EQ(libvorn_available(), 1);
  libvorn_handle_t* add = libvorn_compile(LIBVORN_OP_ADD, shape4(16, 32), nullptr, 0);
  libvorn_handle_t* gelu = libvorn_compile(LIBVORN_OP_GELU, shape4(16, 32), nullptr, 0);
  ASSERT_TRUE(add && gelu) << libvorn_last_error();
  const std::vector<uint16_t> in(16 * 32, 0x3C00);
  std::vector<uint16_t> out(16 * 32, kUntouched);

  EXPECT_EQ(libvorn_execute(add, in.data(), out.data(), shape4(16, 32)), LIBVORN_ERR_RUNTIME);
  const std::string one_input = libvorn_last_error();
  EXPECT_EQ(one_input.rfind("ANE execute failed: ANE processRequest failed: ", 0), 0u) << one_input;

  EXPECT_EQ(libvorn_execute2(gelu, in.data(), in.data(), out.data(), shape4(16, 32)), LIBVORN_ERR_RUNTIME);
  const std::string two_inputs = libvorn_last_error();
  EXPECT_EQ(two_inputs.rfind("ANE execute2 failed: ANE processRequest failed: ", 0), 0u) << two_inputs;

  EXPECT_EQ(out, std::vector<uint16_t>(16 * 32, kUntouched));
  libvorn_release(add);
  libvorn_release(gelu);
}

}  // namespace
}  // namespace vorn::test
