#include "frame/opcodes.h"

#include "libvorn.h"

namespace vorn::frame {

namespace {

constexpr OpCodeInfo kOpCodes[] = {
#define VORN_OPCODE(value, name, action, refusal) {value, #name, CompileAction::action, refusal},
#include "frame/opcodes.inc"
#undef VORN_OPCODE
};
// An op code of libvorn.h missing from opcodes.inc fails the build: in the
// middle it breaks the order checked below, at the end this.
static_assert(kOpCodeCount == LIBVORN_OP_PWL_ACTIVATION + 1, "opcodes.inc must reach libvorn.h's last op code");

// The table is indexed by value, and the values are those of the public header.
constexpr bool values_are_indices() {
  for (int i = 0; i < kOpCodeCount; ++i)
    if (kOpCodes[i].value != i) return false;
  return true;
}
static_assert(values_are_indices(), "opcodes.inc must list values 0, 1, 2, ... in order");
#define VORN_OPCODE(value, name, action, refusal) \
  static_assert(LIBVORN_OP_##name == value, "libvorn.h and opcodes.inc disagree on " #name);
#include "frame/opcodes.inc"
#undef VORN_OPCODE

constexpr const char* kUnknownRefusal = "op %d not supported";

std::string fill_op(const char* text, int op) {
  std::string message = text;
  if (auto at = message.find("%d"); at != std::string::npos)
    message.replace(at, 2, std::to_string(op));
  return message;
}

}  // namespace

const OpCodeInfo* op_code_info(int op) {
  return op >= 0 && op < kOpCodeCount ? &kOpCodes[op] : nullptr;
}

const char* op_name(int op) {
  const OpCodeInfo* info = op_code_info(op);
  return info ? info->name : nullptr;
}

CompileAction compile_action(int op) {
  const OpCodeInfo* info = op_code_info(op);
  return info ? info->compile_action : CompileAction::kRefuse;
}

std::string compile_refusal(int op) {
  const OpCodeInfo* info = op_code_info(op);
  if (!info) return fill_op(kUnknownRefusal, op);
  return fill_op(info->refusal, op);
}

}  // namespace vorn::frame
