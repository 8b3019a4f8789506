// The program file (.hwx image). Little-endian throughout.
//
//   0x0000  u32 magic 0xBEEFFACE, u32 format version, u32 kind (plan or activation)
//   0x0010  u64 constants offset, u64 constants size, u64 checksum (plan files)
//   0x0208  u64 code length in bytes (a multiple of 4); 0x0AE4 holds it / 4 as u32
//   0x0250  u64 block position + 0x30004000; 0x0260 u32 block position
//   0x4000  the code: a serialised plan, or for an activation four parameter
//           words at 0x4010, 0x4030, 0x404C and 0x405C (kind, two parameters,
//           check word), the code length depending on the kind
//   block   0x4000 bytes right after the code (rounded to 64): the input/output
//           table of an activation program
//   then    the constant pool of a plan file
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/compiler/activation.h"
#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

inline constexpr uint32_t kProgramMagic = 0xBEEFFACE;
inline constexpr uint32_t kProgramFormatVersion = 1;
inline constexpr uint32_t kKindPlan = 1;
inline constexpr uint32_t kKindActivation = 2;

inline constexpr size_t kMinimumFileBytes = 16480;
inline constexpr size_t kCodeOffset = 0x4000;
inline constexpr size_t kBlockBytes = 0x4000;
inline constexpr size_t kCodeLengthField = 0x208;
inline constexpr size_t kBlockAddressField = 0x250;
inline constexpr size_t kBlockPositionField = 0x260;
inline constexpr size_t kCodeWordsField = 0xAE4;
inline constexpr uint64_t kBlockAddressBase = 0x30004000;
inline constexpr size_t kParamOffsets[4] = {0x4010, 0x4030, 0x404C, 0x405C};

inline constexpr uint32_t kBlockMagic = 0x4B4C4256;  // "VBLK"
inline constexpr uint32_t kActivationTag = 0x56410000;

// Code length of an activation kind: distinct per kind.
inline uint32_t activation_code_length(ActivationKind kind) { return 0x60 + 0x40 * uint32_t(kind); }
inline uint64_t block_position(uint64_t code_length) { return kCodeOffset + round_up_to_64(code_length); }
// The fourth parameter word: a check over the other three.
uint32_t activation_check_word(uint32_t p0, uint32_t p1, uint32_t p2);

class ProgramFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> write_plan_file(const Plan& plan);
std::vector<uint8_t> write_activation_file(const Activation& activation);

// Decodes and validates a file; throws ProgramFileError naming what is wrong.
// The plan's structure is checked here; each step against its tensors by the
// kernels when the program is loaded.
Plan read_program_file(const std::vector<uint8_t>& bytes);

uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash = 0xcbf29ce484222325ull);

}  // namespace vorn::neural_engine
