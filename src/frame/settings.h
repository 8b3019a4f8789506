// The process-wide settings: log level and backend choice, each a single
// atomic integer that any thread may read or store.
#pragma once

#include <cstdint>

namespace vorn::frame {

enum class Backend : int32_t { kAutomatic = 0, kNeuralEngine = 1, kCpu = 2 };

// Messages of a level greater than this are not written; starts at 1 (errors).
int32_t log_level();
void set_log_level(int32_t level);

// Starts at kAutomatic.
Backend backend_choice();
void set_backend_choice(Backend backend);

// The calling thread's interrupt check, run by its long calls between their
// steps (the groups of a compiled graph, the requests of a batch); none at
// first. interrupt_requested() is true when the check says to stop.
using InterruptCheck = int (*)(void* context);
void set_interrupt_check(InterruptCheck check, void* context);
bool interrupt_requested();

}  // namespace vorn::frame
