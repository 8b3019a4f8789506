// Compiling a chain step: operand registers, domain and shape checks, and
// the collapse of the result dims into outer rows and one inner run.
#include <algorithm>
#include <map>

#include "platform/neural_engine/kernels/chain_program.h"

namespace vorn::neural_engine {
namespace {

// Lists the elementwise operations to compile, in order: a chain step gives a pointer to each of
// its sub-steps, and any other step is compiled as a chain of itself alone.
std::vector<const PlanStep*> chain_operations(const PlanStep& step) {
  std::vector<const PlanStep*> ops;
  if (step.kind == StepKind::chain) {
    for (const PlanStep& s : step.chain) ops.push_back(&s);
  } else {
    ops.push_back(&step);
  }
  return ops;
}

// Strides of `shape` broadcast to `out` (0 where the operand has size 1).
std::vector<int64_t> broadcast_strides(const PlanStep& step, const std::vector<int64_t>& shape,
                                       const std::vector<int64_t>& out) {
  // Aligns the operand's dims with the trailing result dims, and leading result dims it lacks keep
  // stride 0. Example: shape [3, 1] against [2, 3, 4] has own strides [1, 1] and shift 1, giving
  // [0, 1, 0].
  if (shape.size() > out.size()) fail_step(step, "operand rank exceeds the result rank");
  std::vector<int64_t> own = contiguous_strides(shape), strides(out.size(), 0);
  size_t shift = out.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1 && shape[i] != out[i + shift]) fail_step(step, "operand shape does not broadcast");
    strides[i + shift] = shape[i] == 1 ? 0 : own[i];
  }
  return strides;
}

// Pattern 0 is the contiguous store layout and the others are the loads in order. A dim merges
// into the previous kept one only when every pattern steps over it exactly. Example: shape [2, 3,
// 4] with one load broadcast along dim 0 (strides [0, 4, 1]): dim 1 fails since 0 != 4 * 3, dim 2
// merges, leaving dims [2, 12], store strides [12, 1] and load [0, 1].
void collapse(ChainProgram& cp, const std::vector<int64_t>& shape) {
  std::vector<std::vector<int64_t>*> patterns;
  std::vector<int64_t> store = contiguous_strides(shape);
  patterns.push_back(&store);
  for (auto& l : cp.loads) patterns.push_back(&l.strides);
  // Drop size-1 dims, then merge neighbours that are contiguous in every pattern.
  std::vector<int64_t> dims;
  std::vector<std::vector<int64_t>> kept(patterns.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!dims.empty()) {
      bool mergeable = true;
      for (size_t p = 0; p < patterns.size(); ++p)
        if (kept[p].back() != (*patterns[p])[d] * shape[d]) mergeable = false;
      if (mergeable) {
        dims.back() *= shape[d];
        // The merged dim is now indexed at the finer dim's step, so that stride replaces the kept
        // one.
        for (size_t p = 0; p < patterns.size(); ++p) kept[p].back() = (*patterns[p])[d];
        continue;
      }
    }
    dims.push_back(shape[d]);
    for (size_t p = 0; p < patterns.size(); ++p) kept[p].push_back((*patterns[p])[d]);
  }
  // Every dim was size 1, or the rank is 0: one element, read at stride 0 by every load.
  if (dims.empty()) {
    dims.push_back(1);
    for (auto& k : kept) k.push_back(0);
  }
  cp.dims = dims;
  // kept[0] served only to test merges. The loads take their own collapsed strides, and all-zero
  // strides mark an operand whose one value covers the whole result.
  for (size_t l = 0; l < cp.loads.size(); ++l) {
    cp.loads[l].strides = kept[l + 1];
    cp.loads[l].invariant = std::all_of(kept[l + 1].begin(), kept[l + 1].end(), [](int64_t v) { return v == 0; });
  }
}

}  // namespace

std::unique_ptr<ChainProgram> build_chain(const Plan& plan, const PlanStep& step) {
  auto cp = std::make_unique<ChainProgram>();
  auto ops = chain_operations(step);
  if (ops.empty()) fail_step(step, "empty elementwise chain");
  if (ops[0]->output >= plan.tensors.size()) fail_step(step, "result tensor out of range");
  // The first operation's result fixes the shape that every operand broadcasts to and every result
  // must match.
  const std::vector<int64_t> shape = plan.tensors[ops[0]->output].shape;
  if (shape.size() > size_t(kMaxRank)) fail_step(step, "rank above 5");
  // Maps a tensor id to its register. A tensor read again, or produced earlier in the chain
  // (registered below), reuses its register instead of adding a load.
  std::map<uint32_t, int> regs;
  auto load_reg = [&](const PlanStep& op, uint32_t id) {
    if (id >= plan.tensors.size()) fail_step(op, "operand tensor out of range");
    auto it = regs.find(id);
    if (it != regs.end()) return it->second;
    const PlanTensor& t = plan.tensors[id];
    if (t.storage == Storage::tile) fail_step(op, "tile value '" + t.name + "' read outside its chain");
    ChainLoad load{id, cp->registers++, t.dtype, broadcast_strides(op, t.shape, shape)};
    cp->loads.push_back(load);
    regs[id] = load.reg;
    return load.reg;
  };
  for (const PlanStep* s : ops) {
    const PlanStep& op = *s;
    const ElementwiseDef* def = elementwise_def(op.op);
    if (!def) fail_step(op, "not an elementwise operation");
    if (op.inputs.size() != def->arity) fail_step(op, "wrong operand count");
    if (op.floats.size() != def->param_count) fail_step(op, "wrong parameter count");
    ChainOp c;
    c.op = op.op;
    c.def = def;
    c.arity = def->arity;
    for (int i = 0; i < c.arity; ++i) c.in[i] = load_reg(op, op.inputs[i]);
    for (size_t i = 0; i < op.floats.size(); ++i) c.params[i] = op.floats[i];
    // A result may not be an operand already read or a result already produced, so each tensor
    // gets exactly one register.
    if (op.output >= plan.tensors.size() || regs.count(op.output)) fail_step(op, "bad result tensor");
    const PlanTensor& out = plan.tensors[op.output];
    if (out.shape != shape) fail_step(op, "result shape differs from the chain's");
    if (out.storage == Storage::constant || out.storage == Storage::input) fail_step(op, "result is not writable");
    // select's operand 0 is the condition, so its value dtype comes from operand 1.
    c.in_dtype = plan.tensors[op.inputs[op.op == MilOp::select ? 1 : 0]].dtype;
    c.out_dtype = out.dtype;
    if (out.dtype == DType::string || c.in_dtype == DType::string) fail_step(op, "string tensors are not computed");
    for (int i = 0; i < c.arity; ++i) {
      DType d = plan.tensors[op.inputs[i]].dtype;
      bool value_operand = !(op.op == MilOp::select && i == 0);
      if (value_operand && op.op != MilOp::cast && int_domain(d) != int_domain(c.in_dtype))
        fail_step(op, "operands of different domains");
    }
    if (op.op == MilOp::cast) {
      // any dtype to any dtype
    } else if (def->bool_result) {
      if (out.dtype != DType::boolean) fail_step(op, "comparison result must be bool");
    } else if (int_domain(out.dtype) != int_domain(c.in_dtype)) {
      fail_step(op, "result dtype does not match the operands");
    }
    if (int_domain(c.in_dtype) && !def->int_domain && op.op != MilOp::cast)
      fail_step(op, std::string(mil_op_name(op.op)) + " does not take int32 operands");
    c.out = cp->registers++;
    regs[op.output] = c.out;
    cp->ops.push_back(c);
    // Tile results live only in registers, and the others are written back.
    if (out.storage != Storage::tile) cp->stores.push_back({c.out, op.output, out.dtype});
  }
  // Runs last, once every load and its broadcast strides are known.
  collapse(*cp, shape);
  return cp;
}

}  // namespace vorn::neural_engine
