// Activation patterns: each kind is one short op sequence over the input x,
// the results of earlier ops and scalar fp16 constants. The same table drives
// matching a checked program and building the plan back from a program file.
#include "platform/neural_engine/compiler/activation.h"

#include <cstring>
#include <stdexcept>

namespace vorn::neural_engine {
namespace {

// One operand of a pattern op. An 'r' index may only name an op earlier in the same row, because
// both matching and building look up results by the position already reached.
struct Ref {
  char kind;  // 'x' the input, 'r' result of op `index`, 'c' constant slot `index`
  int index;
};
// Arguments are compared by name, so their order in a program does not matter. alpha is not listed
// in args and is counted separately.
struct PatternOp {
  MilOp op;
  std::vector<std::pair<const char*, Ref>> args;
  bool alpha = false;         // takes the alpha parameter (p1 as fp32)
  bool bool_result = false;
};
// constants is the number of distinct slots the row's ops refer to. Building emits one pool tensor
// per slot.
struct Pattern {
  std::vector<PatternOp> ops;
  int constants = 0;
};

// Rows are indexed by ActivationKind value, so they must follow the enum order. A slot read by two
// ops (slot 0 in the hardswish row) requires the program to use equal constant bytes in both
// places.
const Pattern& pattern(ActivationKind kind) {
  static const Pattern patterns[] = {
      {{{MilOp::relu, {{"x", {'x', 0}}}}}, 0},
      {{{MilOp::tanh, {{"x", {'x', 0}}}}}, 0},
      {{{MilOp::sigmoid, {{"x", {'x', 0}}}}}, 0},
      {{{MilOp::leaky_relu, {{"x", {'x', 0}}}, true}}, 0},
      {{{MilOp::elu, {{"x", {'x', 0}}}, true}}, 0},
      {{{MilOp::add, {{"x", {'x', 0}}, {"y", {'c', 0}}}},
        {MilOp::relu, {{"x", {'r', 0}}}},
        {MilOp::add, {{"x", {'x', 0}}, {"y", {'c', 0}}}},
        {MilOp::sub, {{"x", {'r', 2}}, {"y", {'c', 1}}}},
        {MilOp::relu, {{"x", {'r', 3}}}},
        {MilOp::sub, {{"x", {'r', 1}}, {"y", {'r', 4}}}},
        {MilOp::mul, {{"x", {'r', 5}}, {"y", {'c', 2}}}},
        {MilOp::mul, {{"x", {'x', 0}}, {"y", {'r', 6}}}}},
       3},
      {{{MilOp::greater, {{"x", {'x', 0}}, {"y", {'c', 0}}}, false, true},
        {MilOp::exp, {{"x", {'x', 0}}}},
        {MilOp::sub, {{"x", {'r', 1}}, {"y", {'c', 1}}}},
        {MilOp::select, {{"cond", {'r', 0}}, {"a", {'x', 0}}, {"b", {'r', 2}}}}},
       2},
      {{{MilOp::add, {{"x", {'x', 0}}, {"y", {'c', 0}}}},
        {MilOp::maximum, {{"x", {'r', 0}}, {"y", {'c', 2}}}},
        {MilOp::minimum, {{"x", {'r', 1}}, {"y", {'c', 1}}}},
        {MilOp::real_div, {{"x", {'r', 2}}, {"y", {'c', 1}}}},
        {MilOp::maximum, {{"x", {'x', 0}}, {"y", {'c', 3}}}},
        {MilOp::mul, {{"x", {'r', 4}}, {"y", {'r', 3}}}}},
       4},
  };
  // Adding a kind without a row, or a row without a kind, fails to compile here.
  static_assert(sizeof(patterns) / sizeof(patterns[0]) == size_t(ActivationKind::count));
  return patterns[size_t(kind)];
}

// Constant slots packed into the parameter words, fp16 bits each.
void pack_constants(ActivationKind kind, const std::vector<uint16_t>& c, Activation* a) {
  // Slots are packed two per word, with the lower slot in the low half. For c = {0x1111, 0x2222,
  // 0x3333}, hardswish gets p1 = 0x22221111 and p2 = 0x00003333. Kinds without slots leave the
  // words untouched, so the alpha already stored in p1 survives.
  if (kind == ActivationKind::hardswish) {
    a->p1 = uint32_t(c[0]) | uint32_t(c[1]) << 16;
    a->p2 = c[2];
  } else if (kind == ActivationKind::hardswish_clamp) {
    a->p1 = uint32_t(c[0]) | uint32_t(c[1]) << 16;
    a->p2 = uint32_t(c[2]) | uint32_t(c[3]) << 16;
  } else if (kind == ActivationKind::elu_select) {
    a->p1 = uint32_t(c[0]) | uint32_t(c[1]) << 16;
  }
}
// Always returns four halves, whatever the kind; activation_plan reads only the first `constants`
// of them. For p1 = 0x22221111 and p2 = 0x00003333 it returns {0x1111, 0x2222, 0x3333, 0}.
std::vector<uint16_t> unpack_constants(const Activation& a) {
  return {uint16_t(a.p1 & 0xFFFF), uint16_t(a.p1 >> 16), uint16_t(a.p2 & 0xFFFF), uint16_t(a.p2 >> 16)};
}

// memcpy copies the float's bit pattern without a type-punning cast.
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Compares the program with one row, op by op and in order, so a reordered or extra op fails. *out
// is filled in while matching goes on and is meaningful only when this returns true.
bool matches(const Program& program, ActivationKind kind, Activation* out) {
  const Pattern& p = pattern(kind);
  if (program.operations.size() != p.ops.size()) return false;
  int x = program.inputs[0];
  const TensorType& xt = program.values[size_t(x)].type;
  std::vector<int> constant_value(size_t(p.constants), -1);
  for (size_t k = 0; k < p.ops.size(); ++k) {
    const Operation& op = program.operations[k];
    const PatternOp& want = p.ops[k];
    // The argument count must equal the row's named arguments, plus one when the row takes alpha,
    // so an op with extra arguments does not match.
    if (op.op != want.op || op.args.size() != want.args.size() + (want.alpha ? 1 : 0)) return false;
    for (const auto& [name, ref] : want.args) {
      int v = op.arg(name);
      if (v < 0) return false;
      if (ref.kind == 'x' && v != x) return false;
      if (ref.kind == 'r' && v != program.operations[size_t(ref.index)].output) return false;
      if (ref.kind == 'c') {
        const Value& c = program.values[size_t(v)];
        if (c.kind != ValueKind::constant || c.type.dtype != DType::fp16 || !c.type.shape.empty()) return false;
        int& slot = constant_value[size_t(ref.index)];
        // A slot that is already filled must see the same bytes again. A different value id with
        // identical data is accepted.
        if (slot >= 0 && program.values[size_t(slot)].data != c.data) return false;
        slot = v;
      }
    }
    if (want.alpha) {
      int v = op.arg("alpha");
      if (v < 0) return false;
      const Value& alpha = program.values[size_t(v)];
      if (alpha.kind != ValueKind::constant || alpha.type.element_count() != 1 ||
          (alpha.type.dtype != DType::fp16 && alpha.type.dtype != DType::fp32))
        return false;
      // A one-element alpha in fp16 or fp32 is stored in p1 as fp32 bits.
      out->p1 = float_bits(constant_floats(alpha)[0]);
    }
    const TensorType& rt = program.values[size_t(op.output)].type;
    // Each result keeps x's shape. Its type must be boolean for the comparison op and fp16 for
    // every other op.
    if (rt.shape != xt.shape || rt.dtype != (want.bool_result ? DType::boolean : DType::fp16)) return false;
  }
  if (program.operations.back().output != program.outputs[0]) return false;
  std::vector<uint16_t> bits;
  // Every slot is filled by this point, because each slot index appears in some argument of the
  // row. The first two bytes of each slot's data are its fp16 bits.
  for (int v : constant_value) {
    uint16_t h;
    std::memcpy(&h, program.values[size_t(v)].data.data(), 2);
    bits.push_back(h);
  }
  out->kind = kind;
  pack_constants(kind, bits, out);
  return true;
}

}  // namespace

std::optional<Activation> match_activation(const Program& program) {
  if (program.inputs.size() != 1 || program.outputs.size() != 1 || program.operations.empty()) return std::nullopt;
  const Value& x = program.values[size_t(program.inputs[0])];
  if (x.type.dtype != DType::fp16 || x.type.shape.empty() || x.type.shape.size() > size_t(kMaxRank))
    return std::nullopt;
  // Kinds are tried in enum order, and the first match is returned.
  for (uint32_t k = 0; k < uint32_t(ActivationKind::count); ++k) {
    Activation a;
    if (matches(program, ActivationKind(k), &a)) {
      a.shape = x.type.shape;
      a.input_name = x.name;
      a.output_name = program.values[size_t(program.outputs[0])].name;
      return a;
    }
  }
  return std::nullopt;
}

// Reads only the kind, the two words, the shape and the names; no program is consulted.
Plan activation_plan(const Activation& a) {
  if (a.kind >= ActivationKind::count) throw std::invalid_argument("unknown activation kind");
  if (a.shape.empty() || a.shape.size() > size_t(kMaxRank)) throw std::invalid_argument("bad activation rank");
  int64_t count = 1;
  for (int64_t d : a.shape) {
    // Each dimension must lie in 1..2^31, and the running product must stay at or below 2^40.
    if (d < 1 || d > (int64_t(1) << 31)) throw std::invalid_argument("bad activation shape");
    count *= d;
    if (count > (int64_t(1) << 40)) throw std::invalid_argument("activation shape too large");
  }
  const Pattern& p = pattern(a.kind);
  Plan plan;
  PlanTensor x;
  x.shape = a.shape;
  x.storage = Storage::input;
  x.name = a.input_name;
  // Tensor 0 is always the input, which is why 'x' operands below resolve to id 0.
  plan.tensors.push_back(x);
  plan.inputs.push_back(0);
  std::vector<uint16_t> bits = unpack_constants(a);
  std::vector<uint32_t> constant_ids;
  // Each slot gets its own kArenaAlignment-sized region of the pool, with its bits in the first
  // two bytes. For an alignment A, the offsets are 0, A, 2A, and the tensor ids run from 1 to
  // `constants`.
  for (int c = 0; c < p.constants; ++c) {
    PlanTensor t;
    t.storage = Storage::constant;
    t.offset = plan.constants.size();
    t.name = "c" + std::to_string(c);
    plan.constants.resize(plan.constants.size() + kArenaAlignment);
    std::memcpy(plan.constants.data() + t.offset, &bits[size_t(c)], 2);
    plan.tensors.push_back(t);
    constant_ids.push_back(uint32_t(plan.tensors.size() - 1));
  }
  PlanStep chain;
  chain.kind = StepKind::chain;
  std::vector<uint32_t> results;
  float alpha;
  std::memcpy(&alpha, &a.p1, 4);
  for (size_t k = 0; k < p.ops.size(); ++k) {
    const PatternOp& po = p.ops[k];
    PlanStep op;
    op.op = po.op;
    for (const auto& arg : po.args) {
      const Ref& ref = arg.second;
      op.inputs.push_back(ref.kind == 'x' ? 0 : ref.kind == 'r' ? results[size_t(ref.index)] : constant_ids[size_t(ref.index)]);
    }
    if (po.alpha) op.floats.push_back(alpha);
    PlanTensor r;
    r.shape = a.shape;
    r.dtype = po.bool_result ? DType::boolean : DType::fp16;
    // Only the last result gets the output name and output storage; the others are tile tensors
    // named a0, a1 and so on. For hardswish, the tensors are the input 0, the constants 1-3 and
    // the results 4-11, with 11 as the output.
    bool last = k + 1 == p.ops.size();
    r.storage = last ? Storage::output : Storage::tile;
    r.name = last ? a.output_name : "a" + std::to_string(k);
    plan.tensors.push_back(r);
    op.output = uint32_t(plan.tensors.size() - 1);
    results.push_back(op.output);
    chain.chain.push_back(op);
  }
  plan.outputs.push_back(results.back());
  plan.steps.push_back(chain);
  return plan;
}

}  // namespace vorn::neural_engine
