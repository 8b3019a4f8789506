// Lowering: every operation of the checked program becomes one plan step with
// its operands in the kernel's order and its parameters read from constants.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/compiler/lower_ops.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/kernels/elementwise.h"

namespace vorn::neural_engine {

std::string Lowering::where(const Operation& op) const {
  return "model.mil:" + std::to_string(op.loc.line) + ":" + std::to_string(op.loc.column) + ": ";
}

// Always throws, so callers treat every line after a failed check as unreachable for bad input.
void Lowering::fail(const Operation& op, const std::string& message) const {
  throw CompileError(where(op) + mil_op_name(op.op) + ": " + message);
}

// Only dtype, shape, storage and name are set here; the caller fills in offset or slot where the
// storage needs one.
uint32_t Lowering::add_tensor(const Value& value, Storage storage) {
  PlanTensor t;
  t.dtype = value.type.dtype;
  t.shape = value.type.shape;
  t.storage = storage;
  t.name = value.name;
  plan.tensors.push_back(std::move(t));
  return uint32_t(plan.tensors.size() - 1);
}

// Memoised per value: inputs and earlier results are already mapped, so reaching this point with a
// non-constant means the program reads a value before the operation that computes it. Constants
// are placed lazily on their first use, so each lands in the pool once however many operations
// read it.
uint32_t Lowering::tensor(const Operation& op, int value_id) {
  if (value_id < 0 || size_t(value_id) >= program.values.size()) fail(op, "operand out of range");
  uint32_t& id = tensor_of_value[size_t(value_id)];
  if (id != kNoTensor) return id;
  const Value& v = program.values[size_t(value_id)];
  if (v.kind != ValueKind::constant) fail(op, "value '" + v.name + "' is used before it is computed");
  if (v.type.dtype == DType::string) fail(op, "string value '" + v.name + "' cannot be an operand");
  // The byte count must equal element count times element size, e.g. fp16 [2, 3] needs 12 bytes.
  uint64_t bytes = uint64_t(v.type.element_count()) * dtype_size(v.type.dtype);
  if (v.data.size() != bytes) fail(op, "constant '" + v.name + "' has the wrong data size");
  id = place_constant(v, v.type.shape);
  return id;
}

// Each constant starts on an alignment boundary of the shared pool. Were the alignment 64, a
// 100-byte pool would be padded to 128 before the next constant's bytes are appended at offset
// 128.
uint32_t Lowering::place_constant(const Value& v, const std::vector<int64_t>& shape) {
  uint32_t id = add_tensor(v, Storage::constant);
  // The shape may differ from the value's own, which lets reshaped_constant place the same bytes
  // under another shape.
  plan.tensors[id].shape = shape;
  plan.constants.resize((plan.constants.size() + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment);
  plan.tensors[id].offset = plan.constants.size();
  plan.constants.insert(plan.constants.end(), v.data.begin(), v.data.end());
  return id;
}

// Builds an fp32 constant (4 bytes per float) named after the operation's result plus the suffix.
// It goes straight into the plan and is never added to program.values.
uint32_t Lowering::float_constant(const Operation& op, const std::string& name, const std::vector<float>& values,
                                  const std::vector<int64_t>& shape) {
  Value v;
  v.name = program.values[size_t(op.output)].name + "." + name;
  v.kind = ValueKind::constant;
  v.type = {DType::fp32, shape};
  v.data.resize(values.size() * 4);
  std::memcpy(v.data.data(), values.data(), v.data.size());
  return place_constant(v, shape);
}

// The new shape must hold exactly the constant's elements and bytes, e.g. 6 elements may become
// [2, 3] or [6, 1] but not [4].
uint32_t Lowering::reshaped_constant(const Operation& op, const char* name, const std::vector<int64_t>& shape) {
  const Value& v = required_constant(op, name);
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  if (count != v.type.element_count() || v.data.size() != uint64_t(count) * dtype_size(v.type.dtype))
    fail(op, std::string("argument '") + name + "' does not fit the shape it is given");
  return place_constant(v, shape);
}

uint32_t Lowering::operand(const Operation& op, const char* name) {
  int id = op.arg(name);
  if (id < 0) fail(op, std::string("missing argument '") + name + "'");
  return tensor(op, id);
}

// An absent argument becomes kNoTensor rather than an error, for operands the kernel may do
// without.
uint32_t Lowering::optional_operand(const Operation& op, const char* name) {
  int id = op.arg(name);
  return id < 0 ? kNoTensor : tensor(op, id);
}

// Returns null only when the argument is absent; a present argument must be a single constant
// value.
const Value* Lowering::constant(const Operation& op, const char* name) {
  auto it = op.args.find(name);
  if (it == op.args.end()) return nullptr;
  if (it->second.size() != 1) fail(op, std::string("argument '") + name + "' must be one value");
  const Value& v = program.values[size_t(it->second[0])];
  if (v.kind != ValueKind::constant) fail(op, std::string("argument '") + name + "' must be a constant");
  return &v;
}

const Value& Lowering::required_constant(const Operation& op, const char* name) {
  const Value* v = constant(op, name);
  if (!v) fail(op, std::string("missing argument '") + name + "'");
  return *v;
}

std::vector<int64_t> Lowering::ints(const Operation& op, const char* name) {
  const Value& v = required_constant(op, name);
  if (v.type.dtype != DType::int32) fail(op, std::string("argument '") + name + "' must be int32");
  return constant_ints(v);
}

int64_t Lowering::int_scalar(const Operation& op, const char* name) {
  std::vector<int64_t> v = ints(op, name);
  if (v.size() != 1) fail(op, std::string("argument '") + name + "' must be one integer");
  return v[0];
}

// Any one-element non-string dtype is accepted and read as a float.
float Lowering::scalar(const Operation& op, const char* name) {
  const Value& v = required_constant(op, name);
  if (v.type.element_count() != 1 || v.type.dtype == DType::string)
    fail(op, std::string("argument '") + name + "' must be one number");
  return constant_floats(v)[0];
}

bool Lowering::flag(const Operation& op, const char* name) {
  const Value& v = required_constant(op, name);
  if (v.type.dtype != DType::boolean || v.type.element_count() != 1)
    fail(op, std::string("argument '") + name + "' must be a bool");
  return constant_bool(v);
}

std::string Lowering::text(const Operation& op, const char* name) {
  const Value& v = required_constant(op, name);
  if (v.type.dtype != DType::string) fail(op, std::string("argument '") + name + "' must be a string");
  return constant_string(v);
}

// Reads the type without creating a tensor, so parameters can be checked against shapes that are
// never placed.
const TensorType& Lowering::type_of(const Operation& op, const char* name) {
  int id = op.arg(name);
  if (id < 0) fail(op, std::string("missing argument '") + name + "'");
  return program.values[size_t(id)].type;
}

Plan lower_program(const Program& program) {
  Lowering l(program);
  l.tensor_of_value.assign(program.values.size(), kNoTensor);
  std::vector<int> slots(program.inputs.begin(), program.inputs.end());
  // The stable sort keeps equally named inputs in program order; slot i is the input's position
  // after sorting.
  if (program.inputs_sorted_by_name) {
    std::stable_sort(slots.begin(), slots.end(),
                     [&](int a, int b) { return program.values[size_t(a)].name < program.values[size_t(b)].name; });
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    int v = slots[i];
    uint32_t id = l.add_tensor(program.values[size_t(v)], Storage::input);
    l.plan.tensors[id].slot = uint32_t(i);
    l.tensor_of_value[size_t(v)] = id;
    l.plan.inputs.push_back(id);
  }
  for (const Operation& op : program.operations) {
    if (op.output < 0 || size_t(op.output) >= program.values.size()) l.fail(op, "result out of range");
    // An operation with several results lowers to one step per result.
    std::vector<int> results = {op.output};
    results.insert(results.end(), op.more_outputs.begin(), op.more_outputs.end());
    for (size_t r = 0; r < results.size(); ++r) {
      if (results[r] < 0 || size_t(results[r]) >= program.values.size()) l.fail(op, "result out of range");
      PlanStep step;
      step.op = op.op;
      step.loc = op.loc;
      // Tells the lowering function which result it is producing, e.g. the r-th piece of a split.
      l.result = r;
      // Operands are resolved before the result tensor exists, so an operation can never read its
      // own result.
      lower_operation(l, op, step);
      const Value& result = program.values[size_t(results[r])];
      if (result.type.dtype == DType::string) l.fail(op, "string results are not computed");
      step.output = l.add_tensor(result, Storage::arena);
      l.tensor_of_value[size_t(results[r])] = step.output;
      // Elementwise steps each start as a one-step chain, which later passes can extend.
      if (is_elementwise(op.op)) {
        PlanStep chain;
        chain.kind = StepKind::chain;
        chain.chain.push_back(std::move(step));
        l.plan.steps.push_back(std::move(chain));
      } else {
        l.plan.steps.push_back(std::move(step));
      }
    }
  }
  // Bind the return list to output slots; values that are not fresh results
  // (inputs, constants, repeated returns) are copied into their slot.
  for (size_t j = 0; j < program.outputs.size(); ++j) {
    int v = program.outputs[j];
    // at() throws for a returned value id past the end of the values.
    uint32_t id = l.tensor_of_value.at(size_t(v)) != kNoTensor ? l.tensor_of_value[size_t(v)] : kNoTensor;
    // An unmapped returned value has to be a constant; tensor() places it, and the fake identity
    // operation only serves its error messages.
    if (id == kNoTensor) {
      Operation fake;
      fake.op = MilOp::identity;
      id = l.tensor(fake, v);
    }
    // A fresh result is renamed in place as the output slot. Inputs, constants and a value
    // returned twice (already an output after its first return) get an identity copy instead, so
    // each slot has a tensor of its own.
    if (l.plan.tensors[id].storage == Storage::arena) {
      l.plan.tensors[id].storage = Storage::output;
      l.plan.tensors[id].slot = uint32_t(j);
    } else {
      PlanStep copy;
      copy.op = MilOp::identity;
      copy.inputs = {id};
      copy.output = l.add_tensor(program.values[size_t(v)], Storage::output);
      l.plan.tensors[copy.output].slot = uint32_t(j);
      PlanStep chain;
      chain.kind = StepKind::chain;
      chain.chain.push_back(copy);
      l.plan.steps.push_back(std::move(chain));
      id = copy.output;
    }
    l.plan.outputs.push_back(id);
  }
  return std::move(l.plan);
}

}  // namespace vorn::neural_engine
