// The first program a new user runs: what the library is, what it runs on,
// and the MIL text of a GELU program.
#include <cstdio>
#include <exception>

#include "libvorn.h"
#include "mil/single_op/single_op.h"

int main() {
  std::printf("libvorn %s\n", libvorn_version());

  libvorn_device_info_t info{};
  if (libvorn_device_info(&info) != LIBVORN_OK) {
    std::fprintf(stderr, "device info failed: %s\n", libvorn_last_error());
    return 1;
  }
  std::printf("device: %s, %d cores, %d engines, available %d\n",
              info.architecture[0] ? info.architecture : "(unknown)", info.core_count,
              info.num_anes, info.available);
  std::printf("runtime available: %d\n", libvorn_available());

  try {
    const vorn::mil::MilProgram gelu = vorn::mil::gelu_program(64, 256);
    std::printf("\nGELU program for C = 64, S = 256:\n%s", gelu.text.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GELU program failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
