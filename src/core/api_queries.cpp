// Exported queries: runtime availability, device description, shape limits.
#include <cstring>
#include <exception>

#include "frame/errors.h"
#include "frame/shapes.h"
#include "libvorn.h"
#include "runtime/ane_loader.h"

namespace {

// The max_seq reported for long-sequence devices in place of kMaxSeq.
constexpr int32_t kLongSeqMax = 131072;
constexpr int32_t kReportedSeqAlignment = 8;

// Devices of the h16 family take sequences twice as long.
bool long_sequences(const vorn::runtime::AneDeviceInfo& device) {
  // Requires valid device info, a nonempty architecture string and an "h16" prefix; anything else
  // keeps the default limit.
  return device.valid && device.architecture[0] != '\0' &&
         std::strncmp(device.architecture, "h16", 3) == 0;
}

}  // namespace

extern "C" {

// Any exception reads as unavailable (0), after the error is reported.
int libvorn_available(void) {
  try {
    vorn::runtime::ane_init();
    return vorn::runtime::ane_state() == vorn::runtime::kAneAvailable ? 1 : 0;
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_available: %s", e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_available: unknown exception");
  }
  return 0;
}

int libvorn_device_info(libvorn_device_info_t* out) {
  if (out == nullptr) {
    vorn::frame::report_error("libvorn_device_info: null output pointer");
    return LIBVORN_ERR_INVALID;
  }
  try {
    vorn::runtime::ane_init();
    const vorn::runtime::AneDeviceInfo device = vorn::runtime::ane_device_info();
    static_assert(sizeof out->architecture == sizeof device.architecture);
    // The copy is then forced to end in a terminator, even if the device string filled the whole
    // array.
    std::memcpy(out->architecture, device.architecture, sizeof out->architecture);
    out->architecture[sizeof out->architecture - 1] = '\0';
    out->core_count = device.core_count;
    out->num_anes = device.num_anes;
    // The record is filled even for invalid device info; available is then 0.
    out->available = device.valid ? 1 : 0;
    return LIBVORN_OK;
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_device_info: %s", e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_device_info: unknown exception");
  }
  return LIBVORN_ERR_RUNTIME;
}

libvorn_shape_limits_t libvorn_get_shape_limits(void) {
  // Defaults are set before initialization, so a throwing init still returns usable limits.
  libvorn_shape_limits_t limits{vorn::frame::kMaxSeq, vorn::frame::kMaxChannels,
                                kReportedSeqAlignment};
  try {
    vorn::runtime::ane_init();
    // Only max_seq depends on the device; channels and alignment stay at their defaults.
    if (long_sequences(vorn::runtime::ane_device_info())) limits.max_seq = kLongSeqMax;
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_get_shape_limits: %s", e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_get_shape_limits: unknown exception");
  }
  return limits;
}

}  // extern "C"
