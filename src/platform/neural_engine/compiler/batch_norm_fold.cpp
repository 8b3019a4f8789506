// batch_norm after a convolution with constant weights becomes part of the
// convolution: with s = gamma / sqrt(variance + epsilon) per output channel,
//   weight' = weight * s        bias' = (bias - mean) * s + beta,
// worked out in double and rounded once to the weight's (and the bias's)
// element type. The pair then costs one pass over the output instead of two,
// and the result is rounded once instead of twice.
#include <cmath>
#include <cstring>
#include <map>

#include "platform/neural_engine/compiler/compiler.h"
#include "platform/neural_engine/fp16.h"

namespace vorn::neural_engine {
namespace {

bool is_float_constant(const Value& v) {
  return v.kind == ValueKind::constant && (v.type.dtype == DType::fp16 || v.type.dtype == DType::fp32);
}

// The constant's values in double (fp16 widened exactly).
std::vector<double> doubles(const Value& v) {
  std::vector<float> f = constant_floats(v);
  return std::vector<double>(f.begin(), f.end());
}

// d rounded once to fp16: rounded to float with the last bit made odd where
// the float is inexact, so that the second rounding cannot land on a tie the
// first one made.
uint16_t double_to_half(double d) {
  float f = float(d);
  if (std::isfinite(f) && double(f) != d) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if (!(bits & 1)) bits += std::fabs(double(f)) < std::fabs(d) ? 1 : -1;
    std::memcpy(&f, &bits, sizeof f);
  }
  return float_to_half(f);
}

// A constant of `type` holding `values` rounded once to its element type;
// false when one of them does not fit it (an overflow would turn a finite
// result into infinity, so the pair then stays as written).
bool make_constant(const std::string& name, const TensorType& type, const std::vector<double>& values, Value* out) {
  out->name = name;
  out->kind = ValueKind::constant;
  out->type = type;
  out->data.resize(values.size() * dtype_size(type.dtype));
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return false;
    if (type.dtype == DType::fp16) {
      const uint16_t h = double_to_half(values[i]);
      if ((h & 0x7C00) == 0x7C00) return false;
      std::memcpy(out->data.data() + 2 * i, &h, 2);
    } else {
      const float f = float(values[i]);
      if (!std::isfinite(f)) return false;
      std::memcpy(out->data.data() + 4 * i, &f, 4);
    }
  }
  return true;
}

class BatchNormFolder {
 public:
  explicit BatchNormFolder(Program& program) : program_(program), readers_(program.values.size()) {
    for (const Operation& o : program.operations)
      for (const auto& arg : o.args)
        for (int v : arg.second) ++readers_[size_t(v)];
    for (int v : program.outputs) ++readers_[size_t(v)];
    for (size_t k = 0; k < program.operations.size(); ++k) producer_.emplace(program.operations[k].output, k);
  }

  // Folds batch_norm operation `k` into the conv producing its x; true when
  // it did (the conv then gives batch_norm's result, and k is to be removed).
  bool fold(size_t k);

 private:
  const Value& value(int v) const { return program_.values[size_t(v)]; }

  Program& program_;
  std::vector<int> readers_;  // references per value, the return list's included
  std::map<int, size_t> producer_;
};

bool BatchNormFolder::fold(size_t k) {
  const Operation& bn = program_.operations[k];
  const int x = bn.arg("x");
  auto found = producer_.find(x);
  if (bn.op != MilOp::batch_norm || found == producer_.end() || readers_[size_t(x)] != 1) return false;
  Operation& conv = program_.operations[found->second];
  if (conv.op != MilOp::conv || value(x).type != value(bn.output).type) return false;
  const int weight = conv.arg("weight"), bias = conv.arg("bias");
  if (weight < 0 || bias < 0 || !is_float_constant(value(weight)) || !is_float_constant(value(bias))) return false;
  for (const char* p : {"mean", "variance", "gamma", "beta", "epsilon"})
    if (bn.arg(p) < 0 || !is_float_constant(value(bn.arg(p)))) return false;

  const std::vector<double> mean = doubles(value(bn.arg("mean"))), variance = doubles(value(bn.arg("variance"))),
                            gamma = doubles(value(bn.arg("gamma"))), beta = doubles(value(bn.arg("beta")));
  const double epsilon = doubles(value(bn.arg("epsilon")))[0];
  std::vector<double> w = doubles(value(weight)), b = doubles(value(bias));
  const size_t channels = b.size();
  if (channels == 0 || mean.size() != channels || variance.size() != channels || gamma.size() != channels ||
      beta.size() != channels || w.size() % channels != 0)
    return false;
  const size_t per_channel = w.size() / channels;  // weight [C_out, C_in / groups, kernel...]
  for (size_t c = 0; c < channels; ++c) {
    const double s = gamma[c] / std::sqrt(variance[c] + epsilon);
    for (size_t i = 0; i < per_channel; ++i) w[c * per_channel + i] *= s;
    b[c] = (b[c] - mean[c]) * s + beta[c];
  }
  Value new_weight, new_bias;
  if (!make_constant(bn.name + ".folded_weight", value(weight).type, w, &new_weight) ||
      !make_constant(bn.name + ".folded_bias", value(bias).type, b, &new_bias))
    return false;
  program_.values.push_back(std::move(new_weight));
  program_.values.push_back(std::move(new_bias));
  readers_.resize(program_.values.size(), 1);
  conv.args["weight"] = {int(program_.values.size()) - 2};
  conv.args["bias"] = {int(program_.values.size()) - 1};
  conv.output = bn.output;
  producer_[bn.output] = found->second;
  return true;
}

}  // namespace

int fold_batch_norms(Program& program) {
  BatchNormFolder folder(program);
  std::vector<bool> removed(program.operations.size(), false);
  int folded = 0;
  for (size_t k = 0; k < program.operations.size(); ++k)
    if (folder.fold(k)) removed[k] = true, ++folded;
  if (folded == 0) return 0;
  erase_operations(program, removed);
  return folded;
}

}  // namespace vorn::neural_engine
