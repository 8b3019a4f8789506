// The execution plan: what the compiler produces, the program file stores and
// the executor runs. Plain data: tensors with their storage, steps that name
// tensors by index, the constant pool and the arena size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine {

inline constexpr int kMaxRank = 5;
inline constexpr uint32_t kNoTensor = 0xFFFFFFFFu;
inline constexpr uint64_t kArenaAlignment = 64;

enum class Storage : uint8_t {
  arena,     // an intermediate in the per-evaluation arena, at `offset`
  constant,  // in the plan's constant pool, at `offset`
  input,     // the surface of function input `slot`
  output,    // the surface of function output `slot`
  tile,      // lives only in the tiles of an elementwise chain
};
inline constexpr uint8_t kStorageCount = 5;

struct PlanTensor {
  DType dtype = DType::fp16;
  std::vector<int64_t> shape;
  Storage storage = Storage::arena;
  uint32_t slot = 0;
  uint64_t offset = 0;
  std::string name;  // the MIL value name, for messages

  int64_t element_count() const;
  uint64_t byte_size() const;
};

enum class StepKind : uint8_t {
  kernel,  // one operation run by its kernel
  chain,   // elementwise operations run tile by tile; `chain` holds them
};

struct PlanStep {
  StepKind kind = StepKind::kernel;
  MilOp op = MilOp::identity;
  // Operand tensors in the kernel's operand order; kNoTensor for an absent
  // optional operand.
  std::vector<uint32_t> inputs;
  uint32_t output = kNoTensor;
  std::vector<int64_t> ints;   // integer parameters (axes, perm, strides...)
  std::vector<float> floats;   // float parameters (epsilon, alpha...)
  std::vector<PlanStep> chain;  // chain steps: the operations in order
  SourceLoc loc;                // the statement, for compile errors (not stored in files)
};

struct Plan {
  std::vector<PlanTensor> tensors;
  std::vector<PlanStep> steps;
  std::vector<uint32_t> inputs;   // tensor ids of the function's parameters
  std::vector<uint32_t> outputs;  // tensor ids of the return list
  std::vector<uint8_t> constants;
  uint64_t arena_bytes = 0;
  uint64_t live_intermediate_bytes = 0;
};

// Row-major element strides of a shape.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape);

}  // namespace vorn::neural_engine
