// The engine's one alignment: buffers, arenas, planes and program-file
// blocks start on 64 bytes, a cache line and one AVX-512 vector.
#pragma once

#include <cstdint>

namespace vorn::neural_engine {

constexpr uint64_t round_up_to_64(uint64_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace vorn::neural_engine
