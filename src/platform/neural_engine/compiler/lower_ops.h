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
  size_t result = 0;  // which result of the operation is being lowered (split, topk)

  std::string where(const Operation& op) const;
  [[noreturn]] void fail(const Operation& op, const std::string& message) const;
  uint32_t add_tensor(const Value& value, Storage storage);
  uint32_t place_constant(const Value& value, const std::vector<int64_t>& shape);
  // The tensor of a value (materialising constants into the pool).
  uint32_t tensor(const Operation& op, int value_id);
  uint32_t operand(const Operation& op, const char* name);
  uint32_t optional_operand(const Operation& op, const char* name);  // kNoTensor when absent
  // A constant the lowering derives (batch_norm's scale and shift), fp32, named after the statement.
  uint32_t float_constant(const Operation& op, const std::string& name, const std::vector<float>& values,
                          const std::vector<int64_t>& shape);
  // A constant operand placed in the pool under another shape of the same element count.
  uint32_t reshaped_constant(const Operation& op, const char* name, const std::vector<int64_t>& shape);
  // Constant parameters. The front end has filled every default and
  // normalised every axis, so an absent one is a fault, not a default.
  const Value* constant(const Operation& op, const char* name);  // null when absent
  const Value& required_constant(const Operation& op, const char* name);
  std::vector<int64_t> ints(const Operation& op, const char* name);
  int64_t int_scalar(const Operation& op, const char* name);
  float scalar(const Operation& op, const char* name);
  bool flag(const Operation& op, const char* name);
  std::string text(const Operation& op, const char* name);
  const TensorType& type_of(const Operation& op, const char* name);
};

// The lowering functions of lower_movement.cpp.
void lower_split(Lowering& l, const Operation& op, PlanStep& step);
void lower_reverse(Lowering& l, const Operation& op, PlanStep& step);
void lower_tile(Lowering& l, const Operation& op, PlanStep& step);
void lower_slice_by_size(Lowering& l, const Operation& op, PlanStep& step);
void lower_reorder(Lowering& l, const Operation& op, PlanStep& step);
void lower_stack(Lowering& l, const Operation& op, PlanStep& step);
void lower_pad(Lowering& l, const Operation& op, PlanStep& step);
void lower_gather(Lowering& l, const Operation& op, PlanStep& step);
void lower_nearest(Lowering& l, const Operation& op, PlanStep& step);
// And of lower_nn.cpp.
void lower_batch_norm(Lowering& l, const Operation& op, PlanStep& step);
void lower_norm(Lowering& l, const Operation& op, PlanStep& step);
void lower_pool(Lowering& l, const Operation& op, PlanStep& step);
void lower_attention(Lowering& l, const Operation& op, PlanStep& step);
void lower_index(Lowering& l, const Operation& op, PlanStep& step);
void lower_scan(Lowering& l, const Operation& op, PlanStep& step);
void lower_scatter(Lowering& l, const Operation& op, PlanStep& step);
void lower_bilinear(Lowering& l, const Operation& op, PlanStep& step);
void lower_conv_transpose(Lowering& l, const Operation& op, PlanStep& step);
void lower_einsum(Lowering& l, const Operation& op, PlanStep& step);

// Fills step.inputs, ints and floats for one operation (not its output).
void lower_operation(Lowering& l, const Operation& op, PlanStep& step);

}  // namespace vorn::neural_engine
