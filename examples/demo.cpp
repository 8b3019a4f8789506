// The first program a new user runs: what the library is, what it runs on,
// and the MIL text of a GELU program.
#include <cstdio>

#include "libvorn.h"

int main() {
  std::printf("libvorn %s\n", libvorn_version());
  libvorn_device_info_t info{};
  libvorn_device_info(&info);
  std::printf("device: %s, %d cores, %d engines, available %d\n", info.architecture,
              info.core_count, info.num_anes, info.available);
  return 0;
}
