// Elementwise operations: arithmetic, comparisons, logic, unary functions,
// activations, cast, select and identity.
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Both operands must share a dtype. The result keeps that dtype and takes the broadcast of the two
// shapes.
void infer_binary(OpContext& c) {
  c.require_same_dtype("y", "x");
  c.set_result({c.type("x").dtype, c.broadcast({"x", "y"})});
}

// Uses the same dtype check as arithmetic, but the result is always boolean.
void infer_compare(OpContext& c) {
  c.require_same_dtype("y", "x");
  c.set_result({DType::boolean, c.broadcast({"x", "y"})});
}

// The result copies x's whole type, dtype and shape alike.
void infer_unary(OpContext& c) { c.set_result(c.type("x")); }

// rsqrt and log: epsilon is typed like x when defaulted (1e-12 and 1e-45 round to 0 in fp16).
void infer_epsilon(OpContext& c, double epsilon) {
  // The default is given a rank-0 type, so it also satisfies require_scalar on the next line.
  c.default_filled("epsilon", {c.type("x").dtype, {}}, epsilon);
  c.require_scalar("epsilon");
  c.set_result(c.type("x"));
}
void infer_rsqrt(OpContext& c) { infer_epsilon(c, 1e-12); }
void infer_log(OpContext& c) { infer_epsilon(c, 1e-45); }

// alpha must be a scalar, but its value is not range-checked, unlike clip's bounds.
void infer_alpha(OpContext& c) {
  c.require_scalar("alpha");
  c.set_result(c.type("x"));
}

void infer_clip(OpContext& c) {
  c.require_scalar("alpha");
  c.require_scalar("beta");
  // Index 0 is the single value that require_scalar has just required.
  double alpha = c.floats("alpha")[0];
  double beta = c.floats("beta")[0];
  // The negated form also fails when either bound is NaN, because every comparison with NaN is
  // false. Equal bounds fail too.
  if (!(alpha < beta)) {
    c.fail("alpha (" + std::to_string(alpha) + ") must be less than beta (" + std::to_string(beta) + ")");
  }
  c.set_result(c.type("x"));
}

void infer_cast(OpContext& c) {
  c.require_scalar("dtype");
  const std::string& name = c.text("dtype");
  // An unknown word and a known dtype that is not a tensor dtype are refused with the same
  // message.
  auto dtype = dtype_from_word(name);
  if (!dtype || !is_tensor_dtype(*dtype)) {
    c.fail("dtype", "cannot cast to " + quoted(name) +
                        " (expected \"fp16\", \"fp32\", \"int32\", \"bool\", \"int8\", \"uint8\", \"int16\" or \"uint16\")");
  }
  // Only the dtype changes; the shape passes through unchanged.
  c.set_result({*dtype, c.type("x").shape});
}

// cond takes part only in broadcasting. The result's dtype comes from a, and b must match it.
void infer_select(OpContext& c) {
  c.require_same_dtype("b", "a");
  c.set_result({c.type("a").dtype, c.broadcast({"cond", "a", "b"})});
}

// Arithmetic and comparisons share these parameters, so they accept the same numeric dtypes and
// differ only in their inference.
const std::vector<ParamSignature> kBinaryParams = {{"x", true, false, kNumeric}, {"y", true, false, kNumeric}};
const std::vector<ParamSignature> kLogicalParams = {{"x", true, false, kBool}, {"y", true, false, kBool}};
const std::vector<ParamSignature> kFloatUnary = {{"x", true, false, kFloat}};
const std::vector<ParamSignature> kNumericUnary = {{"x", true, false, kNumeric}};
const std::vector<ParamSignature> kEpsilonParams = {{"x", true, false, kFloat}, {"epsilon", false, true, kFloat}};
const std::vector<ParamSignature> kAlphaParams = {{"x", true, false, kFloat}, {"alpha", true, true, kFloat}};

}  // namespace

const OpSignature op_signature_add{kBinaryParams, infer_binary};
const OpSignature op_signature_sub{kBinaryParams, infer_binary};
const OpSignature op_signature_mul{kBinaryParams, infer_binary};
const OpSignature op_signature_real_div{kBinaryParams, infer_binary};
const OpSignature op_signature_floor_div{kBinaryParams, infer_binary};
const OpSignature op_signature_maximum{kBinaryParams, infer_binary};
const OpSignature op_signature_minimum{kBinaryParams, infer_binary};
const OpSignature op_signature_pow{kBinaryParams, infer_binary};

const OpSignature op_signature_equal{kBinaryParams, infer_compare};
const OpSignature op_signature_not_equal{kBinaryParams, infer_compare};
const OpSignature op_signature_greater{kBinaryParams, infer_compare};
const OpSignature op_signature_greater_equal{kBinaryParams, infer_compare};
const OpSignature op_signature_less{kBinaryParams, infer_compare};
const OpSignature op_signature_less_equal{kBinaryParams, infer_compare};

// Logical ops reuse the compare inference: bool inputs of one dtype give a boolean result of the
// broadcast shape.
const OpSignature op_signature_logical_and{kLogicalParams, infer_compare};
const OpSignature op_signature_logical_or{kLogicalParams, infer_compare};
const OpSignature op_signature_logical_xor{kLogicalParams, infer_compare};
const OpSignature op_signature_logical_not{{{"x", true, false, kBool}}, infer_unary};

const OpSignature op_signature_abs{kNumericUnary, infer_unary};
const OpSignature op_signature_square{kNumericUnary, infer_unary};
const OpSignature op_signature_sqrt{kFloatUnary, infer_unary};
const OpSignature op_signature_rsqrt{kEpsilonParams, infer_rsqrt};
const OpSignature op_signature_log{kEpsilonParams, infer_log};
const OpSignature op_signature_exp{kFloatUnary, infer_unary};
const OpSignature op_signature_sin{kFloatUnary, infer_unary};
const OpSignature op_signature_cos{kFloatUnary, infer_unary};
const OpSignature op_signature_tan{kFloatUnary, infer_unary};
const OpSignature op_signature_atan{kFloatUnary, infer_unary};
const OpSignature op_signature_tanh{kFloatUnary, infer_unary};
const OpSignature op_signature_sigmoid{kFloatUnary, infer_unary};
const OpSignature op_signature_relu{kFloatUnary, infer_unary};
const OpSignature op_signature_leaky_relu{kAlphaParams, infer_alpha};
const OpSignature op_signature_elu{kAlphaParams, infer_alpha};
const OpSignature op_signature_clip{{{"x", true, false, kFloat}, {"alpha", true, true, kFloat}, {"beta", true, true, kFloat}},
                          infer_clip};

const OpSignature op_signature_identity{{{"x", true, false, kTensorTypes}}, infer_unary};
// Narrow integer tensors are cast to and from; elsewhere in the arithmetic they are not taken.
const OpSignature op_signature_cast{{{"x", true, false, kTensorTypes}, {"dtype", true, true, kString}}, infer_cast};
// a and b may also be bool, so select can choose between masks.
const OpSignature op_signature_select{
    {{"cond", true, false, kBool}, {"a", true, false, kNumeric | kBool}, {"b", true, false, kNumeric | kBool}},
    infer_select};

}  // namespace vorn::neural_engine::frontend
