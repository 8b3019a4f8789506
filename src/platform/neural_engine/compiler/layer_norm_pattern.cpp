// Layer norm spelled out step by step over the channels of an fp16 [1, C, 1, S]
// value, as the graph fragments and converters write it:
//   mean = reduce_mean(x, axes=[1], keep_dims=true)   cent = sub(x, mean)
//   sq = mul(cent, cent)   var = reduce_mean(sq, axes=[1], keep_dims=true)
//   veps = add(var, eps)   rstd = pow(veps, -0.5)   norm = mul(cent, rstd)
//   [sc = mul(norm, gamma)]   [out = add(sc, beta)]
// becomes one layer_norm operation (fp32 inside, one rounding), provided
// every intermediate is read only inside the pattern and none is returned.
#include <algorithm>

#include "platform/neural_engine/compiler/compiler.h"

namespace vorn::neural_engine {
namespace {

class LayerNormMatcher {
 public:
  explicit LayerNormMatcher(Program& program) : program_(program), readers_(program.values.size()) {
    for (size_t k = 0; k < program.operations.size(); ++k)
      for (const auto& arg : program.operations[k].args)
        for (int v : arg.second) readers_[size_t(v)].push_back(k);
    for (int v : program.outputs) readers_[size_t(v)].push_back(kReturned);
  }

  // Matches the pattern whose first reduce_mean is operation `first`; on
  // success replaces its last operation by the fused one and marks the rest.
  bool fuse_from(size_t first, std::vector<bool>* removed);

 private:
  static constexpr size_t kReturned = ~size_t(0);

  const Value& value(int v) const { return program_.values[size_t(v)]; }
  const Operation& op(size_t k) const { return program_.operations[k]; }
  // The only operation reading v (once), when it is `kind` and v is not returned.
  bool sole_reader(int v, MilOp kind, size_t* k) const {
    const std::vector<size_t>& r = readers_[size_t(v)];
    if (r.size() != 1 || r[0] == kReturned || op(r[0]).op != kind) return false;
    *k = r[0];
    return true;
  }
  // For a commutative operation reading v: the other operand.
  int other_operand(const Operation& o, int v) const {
    int x = o.arg("x"), y = o.arg("y");
    return x == v ? y : y == v ? x : -1;
  }
  bool is_fp16(int v, const std::vector<int64_t>& shape) const {
    return value(v).type == TensorType{DType::fp16, shape};
  }
  bool is_scalar_constant(int v) const {
    const Value& c = value(v);
    return c.kind == ValueKind::constant && c.type.element_count() == 1 &&
           (c.type.dtype == DType::fp16 || c.type.dtype == DType::fp32);
  }
  // reduce_mean over axis 1 of `x` keeping the dimensions, giving `reduced`.
  bool is_channel_mean(const Operation& o, int x, const std::vector<int64_t>& reduced) const {
    int axes = o.arg("axes"), keep = o.arg("keep_dims");
    return o.op == MilOp::reduce_mean && o.arg("x") == x && axes >= 0 && keep >= 0 &&
           value(axes).kind == ValueKind::constant && value(axes).type.dtype == DType::int32 &&
           constant_ints(value(axes)) == std::vector<int64_t>{1} && value(keep).kind == ValueKind::constant &&
           value(keep).type.dtype == DType::boolean && constant_bool(value(keep)) && is_fp16(o.output, reduced);
  }
  // A float constant with one value per channel (or one value for all),
  // aligned right against [1, C, 1, S]; returns its id with C elements.
  int per_channel_constant(int v, int64_t channels);

  Program& program_;
  std::vector<std::vector<size_t>> readers_;  // per value: reading operations, once per reference
};

int LayerNormMatcher::per_channel_constant(int v, int64_t channels) {
  const Value& c = value(v);
  if (c.kind != ValueKind::constant || (c.type.dtype != DType::fp16 && c.type.dtype != DType::fp32)) return -1;
  const std::vector<int64_t>& shape = c.type.shape;
  if (shape.size() > 4) return -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    size_t axis = 4 - shape.size() + i;
    if (shape[i] != 1 && (axis != 1 || shape[i] != channels)) return -1;
  }
  if (c.type.element_count() == channels) return v;
  // One value for every channel: spelled out, since layer_norm takes C of them.
  Value spread;
  spread.name = c.name + ".per_channel";
  spread.kind = ValueKind::constant;
  spread.type = {c.type.dtype, {channels}};
  for (int64_t i = 0; i < channels; ++i) spread.data.insert(spread.data.end(), c.data.begin(), c.data.end());
  program_.values.push_back(std::move(spread));
  readers_.emplace_back();
  return int(program_.values.size() - 1);
}

bool LayerNormMatcher::fuse_from(size_t first, std::vector<bool>* removed) {
  const Operation& mean = op(first);
  const int x = mean.arg("x");
  if (mean.op != MilOp::reduce_mean || x < 0) return false;
  const std::vector<int64_t> shape = value(x).type.shape;  // a copy: values may grow
  if (shape.size() != 4 || shape[0] != 1 || shape[2] != 1 || !is_fp16(x, shape)) return false;
  const std::vector<int64_t> reduced = {1, 1, 1, shape[3]};
  if (!is_channel_mean(mean, x, reduced)) return false;

  size_t cent, var, veps, rstd, norm;
  if (!sole_reader(mean.output, MilOp::sub, &cent) || op(cent).arg("x") != x || !is_fp16(op(cent).output, shape))
    return false;
  // cent is read three times: twice by its square, once by the normalisation
  // (sorted, the middle reader is the square).
  const int c = op(cent).output;
  std::vector<size_t> r = readers_[size_t(c)];
  std::sort(r.begin(), r.end());
  if (r.size() != 3 || r.back() == kReturned || r[0] == r[2] || (r[0] != r[1] && r[1] != r[2])) return false;
  const size_t sq = r[1], normaliser = r[0] == r[1] ? r[2] : r[0];
  if (op(sq).op != MilOp::mul || op(sq).arg("x") != c || op(sq).arg("y") != c || !is_fp16(op(sq).output, shape))
    return false;
  if (!sole_reader(op(sq).output, MilOp::reduce_mean, &var) || !is_channel_mean(op(var), op(sq).output, reduced))
    return false;
  if (!sole_reader(op(var).output, MilOp::add, &veps) || !is_fp16(op(veps).output, reduced)) return false;
  const int eps = other_operand(op(veps), op(var).output);
  if (eps < 0 || !is_scalar_constant(eps)) return false;
  if (!sole_reader(op(veps).output, MilOp::pow, &rstd) || op(rstd).arg("x") != op(veps).output ||
      !is_fp16(op(rstd).output, reduced))
    return false;
  const int exponent = op(rstd).arg("y");
  if (exponent < 0 || !is_scalar_constant(exponent) || constant_floats(value(exponent))[0] != -0.5f) return false;
  if (!sole_reader(op(rstd).output, MilOp::mul, &norm) || other_operand(op(norm), op(rstd).output) != c ||
      norm != normaliser || !is_fp16(op(norm).output, shape))
    return false;

  // The optional tail: a per-channel scale, then a per-channel shift.
  std::vector<size_t> steps = {first, cent, sq, var, veps, rstd, norm};
  size_t last = norm, next;
  int gamma = -1, beta = -1;
  const int64_t channels = shape[1];
  if (sole_reader(op(last).output, MilOp::mul, &next) && is_fp16(op(next).output, shape)) {
    int g = other_operand(op(next), op(last).output);
    if (g >= 0 && (gamma = per_channel_constant(g, channels)) >= 0) steps.push_back(last = next);
  }
  if (sole_reader(op(last).output, MilOp::add, &next) && is_fp16(op(next).output, shape)) {
    int b = other_operand(op(next), op(last).output);
    if (b >= 0 && (beta = per_channel_constant(b, channels)) >= 0) steps.push_back(last = next);
  }
  for (size_t k : steps)
    if ((*removed)[k]) return false;

  Operation fused;
  fused.op = MilOp::layer_norm;
  fused.args = {{"x", {x}}, {"axes", {mean.arg("axes")}}, {"epsilon", {eps}}};
  if (gamma >= 0) fused.args["gamma"] = {gamma};
  if (beta >= 0) fused.args["beta"] = {beta};
  fused.output = op(last).output;
  fused.name = op(last).name;
  fused.loc = op(last).loc;
  for (size_t k : steps) (*removed)[k] = k != last;
  program_.operations[last] = std::move(fused);
  return true;
}

}  // namespace

int fuse_layer_norms(Program& program) {
  LayerNormMatcher matcher(program);
  std::vector<bool> removed(program.operations.size(), false);
  int fused = 0;
  for (size_t k = 0; k < program.operations.size(); ++k)
    if (!removed[k] && matcher.fuse_from(k, &removed)) ++fused;
  if (fused == 0) return 0;
  erase_operations(program, removed);
  return fused;
}

}  // namespace vorn::neural_engine
