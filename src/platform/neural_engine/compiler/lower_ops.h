// The lowering state and the per-operation lowering table.
#pragma once

#include <string>
#include <vector>

#include "platform/neural_engine/ir.h"
#include "platform/neural_engine/plan/plan.h"

namespace vorn::neural_engine {

struct Lowering {
  explicit Lowering(const Program& p) : program(p) {}
  const Program& program;
  Plan plan;
  std::vector<uint32_t> tensor_of_value;

  std::string where(const Operation& op) const;
  [[noreturn]] void fail(const Operation& op, const std::string& message) const;
  uint32_t add_tensor(const Value& value, Storage storage);
  // The tensor of a value (materialising constants into the pool).
  uint32_t tensor(const Operation& op, int value_id);
  uint32_t operand(const Operation& op, const char* name);
  uint32_t optional_operand(const Operation& op, const char* name);  // kNoTensor when absent
  // Constant parameters; absent ones give the fallback (the operation's default).
  const Value* constant(const Operation& op, const char* name);
  std::vector<int64_t> ints(const Operation& op, const char* name, std::vector<int64_t> fallback);
  float scalar(const Operation& op, const char* name, float fallback);
  bool flag(const Operation& op, const char* name, bool fallback);
  std::string text(const Operation& op, const char* name, const std::string& fallback);
  int64_t axis(const Operation& op, int64_t a, size_t rank);
  const TensorType& type_of(const Operation& op, const char* name);
};

// Fills step.inputs, ints and floats for one operation (not its output).
void lower_operation(Lowering& l, const Operation& op, PlanStep& step);

}  // namespace vorn::neural_engine
