// Activations and the further unary and binary elementwise functions: gelu,
// silu, erf, the parametric activations, rounding, inverse trigonometric and
// hyperbolic functions, threshold and mod.
#include <cmath>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// The result keeps both the dtype and the shape of x.
void infer_same(OpContext& c) { c.set_result(c.type("x")); }

void infer_gelu(OpContext& c) {
  // The default is added before the scalar check, so an absent mode is validated like a written
  // one.
  c.default_string("mode", kGeluModeNames[size_t(GeluMode::exact)]);
  c.require_scalar("mode");
  // This reference stays valid because no default is added after this point in the function.
  const std::string& mode = c.text("mode");
  if (!gelu_mode_named(mode)) {
    auto name = [](GeluMode m) { return std::string("\"") + kGeluModeNames[size_t(m)] + "\""; };
    c.fail("mode", "unknown mode " + quoted(mode) + " (expected " + name(GeluMode::exact) + ", " +
                       name(GeluMode::tanh_approximation) + " or " + name(GeluMode::sigmoid_approximation) + ")");
  }
  c.set_result(c.type("x"));
}

void infer_alpha_beta(OpContext& c) {
  c.require_scalar("alpha");
  c.require_scalar("beta");
  c.set_result(c.type("x"));
}

void infer_alpha(OpContext& c) {
  c.require_scalar("alpha");
  c.set_result(c.type("x"));
}

void infer_threshold(OpContext& c) {
  c.require_scalar("alpha");
  c.require_same_dtype("alpha", "x");
  c.set_result(c.type("x"));
}

// The epsilon default is typed like x, as rsqrt's and log's are.
void infer_inverse(OpContext& c) {
  // The empty shape makes the default a scalar, and for fp16 the 1e-4 is rounded once to the
  // nearest half.
  c.default_filled("epsilon", {c.type("x").dtype, {}}, 1e-4);
  c.require_scalar("epsilon");
  c.set_result(c.type("x"));
}

// alpha (and beta) hold one value per channel, the channel being axis 1.
void require_channel_vector(OpContext& c, const char* param) {
  // This reads shape[1] without a rank check, so both callers call require_rank first (rank 3 or
  // more). For example, x [1,16,8,8] needs alpha of shape [16].
  int64_t channels = c.type("x").shape[1];
  c.require_vector(param, size_t(channels));
}

void infer_softplus_parametric(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  require_channel_vector(c, "alpha");
  require_channel_vector(c, "beta");
  c.set_result(c.type("x"));
}

void infer_prelu(OpContext& c) {
  c.require_rank("x", 3, 5);
  require_channel_vector(c, "alpha");
  size_t rank = c.rank("x");
  if (rank == 3 || rank == 5) {
    // At these ranks axis 1 is not a channel axis for the device: one slope for all.
    std::vector<double> alpha = c.floats("alpha");
    for (double a : alpha) {
      // The comparison uses an absolute tolerance of 1e-5 against the first slope. For example,
      // [0.25, 0.25000001] passes and [0.25, 0.3] fails.
      if (std::fabs(a - alpha[0]) > 1e-5) {
        c.fail("alpha", "must hold one value repeated for an x of rank " + std::to_string(rank));
      }
    }
  }
  c.set_result(c.type("x"));
}

// The result takes x's dtype and the broadcast shape. For example, x [2,1,4] with y [3,1] gives
// [2,3,4].
void infer_binary(OpContext& c) {
  c.require_same_dtype("y", "x");
  c.set_result({c.type("x").dtype, c.broadcast({"x", "y"})});
}

// Each entry gives name, required, must-be-constant and the allowed dtypes, so every alpha and
// beta here must be a written constant of a float type.
const std::vector<ParamSignature> kFloatX = {{"x", true, false, kFloat}};
const std::vector<ParamSignature> kNumericX = {{"x", true, false, kNumeric}};
const std::vector<ParamSignature> kAlpha = {{"x", true, false, kFloat}, {"alpha", true, true, kFloat}};
const std::vector<ParamSignature> kAlphaBeta = {
    {"x", true, false, kFloat}, {"alpha", true, true, kFloat}, {"beta", true, true, kFloat}};

}  // namespace

// mode is optional so that infer_gelu can supply the exact mode when the text leaves it out.
const OpSignature op_signature_gelu{{{"x", true, false, kFloat}, {"mode", false, true, kString}}, infer_gelu};
const OpSignature op_signature_silu{kFloatX, infer_same};
const OpSignature op_signature_erf{kFloatX, infer_same};
const OpSignature op_signature_softplus{kFloatX, infer_same};
const OpSignature op_signature_softplus_parametric{kAlphaBeta, infer_softplus_parametric};
const OpSignature op_signature_softsign{kFloatX, infer_same};
const OpSignature op_signature_relu6{kFloatX, infer_same};
const OpSignature op_signature_prelu{kAlpha, infer_prelu};
const OpSignature op_signature_clamped_relu{kAlphaBeta, infer_alpha_beta};
const OpSignature op_signature_thresholded_relu{kAlpha, infer_alpha};
const OpSignature op_signature_sigmoid_hard{kAlphaBeta, infer_alpha_beta};
const OpSignature op_signature_scaled_tanh{kAlphaBeta, infer_alpha_beta};
const OpSignature op_signature_linear_activation{kAlphaBeta, infer_alpha_beta};
const OpSignature op_signature_inverse{{{"x", true, false, kFloat}, {"epsilon", false, true, kFloat}}, infer_inverse};
const OpSignature op_signature_floor{kFloatX, infer_same};
const OpSignature op_signature_ceil{kFloatX, infer_same};
const OpSignature op_signature_round{kFloatX, infer_same};
const OpSignature op_signature_sign{kNumericX, infer_same};
const OpSignature op_signature_exp2{kNumericX, infer_same};
const OpSignature op_signature_asin{kFloatX, infer_same};
const OpSignature op_signature_acos{kFloatX, infer_same};
const OpSignature op_signature_atanh{kFloatX, infer_same};
const OpSignature op_signature_sinh{kFloatX, infer_same};
const OpSignature op_signature_cosh{kFloatX, infer_same};
// The signature allows x and alpha to be any numeric dtype each, and infer_threshold adds the
// check that they are the same dtype.
const OpSignature op_signature_threshold{{{"x", true, false, kNumeric}, {"alpha", true, true, kNumeric}},
                                         infer_threshold};
// y need not be a constant, and infer_binary requires it to have x's dtype and a shape that
// broadcasts with x.
const OpSignature op_signature_mod{{{"x", true, false, kNumeric}, {"y", true, false, kNumeric}}, infer_binary};

}  // namespace vorn::neural_engine::frontend
