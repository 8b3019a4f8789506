/*
 * Keeps the process-wide log level and backend choice as atomic integers, and each thread's own
 * interrupt check and context as thread-local values.
 */
#include "frame/settings.h"

#include <atomic>

namespace vorn::frame {

namespace {
std::atomic<int32_t> g_log_level{1};
std::atomic<int32_t> g_backend{static_cast<int32_t>(Backend::kAutomatic)};
thread_local InterruptCheck t_interrupt_check = nullptr;
thread_local void* t_interrupt_context = nullptr;
}  // namespace

int32_t log_level() { return g_log_level.load(); }
void set_log_level(int32_t level) { g_log_level.store(level); }

Backend backend_choice() { return static_cast<Backend>(g_backend.load()); }
void set_backend_choice(Backend backend) { g_backend.store(static_cast<int32_t>(backend)); }

void set_interrupt_check(InterruptCheck check, void* context) {
  t_interrupt_check = check;
  t_interrupt_context = context;
}
// False while no check is set; otherwise any nonzero return of the check counts as a request to
// stop.
bool interrupt_requested() { return t_interrupt_check && t_interrupt_check(t_interrupt_context) != 0; }

}  // namespace vorn::frame
