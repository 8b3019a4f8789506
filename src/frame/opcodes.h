// The operation codes shared by the single-op API, graphs and the Python
// constants, with what libvorn_compile does with each. Built from opcodes.inc.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::frame {

enum class OpCode : int32_t {
#define VORN_OPCODE(value, name, action, refusal) name = value,
#include "frame/opcodes.inc"
#undef VORN_OPCODE
};

inline constexpr int kOpCodeCount = 0
#define VORN_OPCODE(value, name, action, refusal) +1
#include "frame/opcodes.inc"
#undef VORN_OPCODE
    ;
static_assert(kOpCodeCount == 49, "a new op code needs every per-op table updated");

// What libvorn_compile does with an op: the single-op program it generates,
// or a refusal.
enum class CompileAction {
  kRefuse,
  kConv1x1,
  kLayerNorm,
  kGelu,
  kSoftmax,
  kAdd,
  kMul,
  kTranspose,
  kSilu,
  kRmsNorm,
  kAvgPool,
  kMaxPool,
  kLogicalAnd,
  kLogicalOr,
  kLogicalXor,
  kCount,  // number of actions, for tables indexed by action
};

struct OpCodeInfo {
  int32_t value;
  const char* name;
  CompileAction compile_action;
  const char* refusal;  // "" for ops that compile; "%d" stands for the value
};

// The op's record, or null when `op` is not an op code.
const OpCodeInfo* op_code_info(int op);
// "MATMUL" ... "PWL_ACTIVATION"; null when `op` is not an op code.
const char* op_name(int op);
// kRefuse for ops that do not compile and for values outside the table.
CompileAction compile_action(int op);
// libvorn_compile's refusal text for `op` ("op %d not supported" filled in for
// unknown values); empty when the op compiles.
std::string compile_refusal(int op);

}  // namespace vorn::frame
