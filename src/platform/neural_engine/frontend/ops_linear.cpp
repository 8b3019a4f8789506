// Convolution, matrix product and linear layer.
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Rounds up for positive operands, e.g. ceil_div(7, 2) = 4.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

void infer_conv(OpContext& c) {
  // Rank 3 to 5 means batch and channels plus one to three spatial axes.
  c.require_rank("x", 3, 5);
  const std::vector<int64_t> x = c.type("x").shape;
  const std::vector<int64_t> w = c.type("weight").shape;
  size_t spatial = x.size() - 2;
  if (w.size() != x.size()) {
    c.fail("weight", "has rank " + std::to_string(w.size()) + ", expected " + std::to_string(x.size()) +
                         " ([C_out, C_in/groups, kernel...]) for x " + shape_text(x));
  }
  c.default_ints("groups", {1}, true);
  c.default_ints("strides", std::vector<int64_t>(spatial, 1));
  c.default_ints("dilations", std::vector<int64_t>(spatial, 1));
  c.default_string("pad_type", "valid");
  c.default_ints("pad", std::vector<int64_t>(2 * spatial, 0));
  // The default bias is zeros of x's dtype, one per output channel.
  c.default_filled("bias", {c.type("x").dtype, {w[0]}}, 0.0);

  int64_t groups = c.int_scalar("groups");
  int64_t c_in = x[1];
  int64_t c_out = w[0];
  if (groups < 1) c.fail("groups", "must be at least 1, not " + std::to_string(groups));
  if (c_in % groups != 0) {
    c.fail("groups", std::to_string(groups) + " does not divide the " + std::to_string(c_in) + " input channels");
  }
  if (c_out % groups != 0) {
    c.fail("groups", std::to_string(groups) + " does not divide the " + std::to_string(c_out) + " output channels");
  }
  // Each group sees c_in / groups input channels; 8 channels in 2 groups need weight[1] == 4.
  if (w[1] != c_in / groups) {
    c.fail("weight", "has " + std::to_string(w[1]) + " input channels per group, expected " +
                         std::to_string(c_in / groups) + " (" + std::to_string(c_in) + " channels / " +
                         std::to_string(groups) + " groups)");
  }
  c.require_vector("strides", spatial);
  c.require_vector("dilations", spatial);
  c.require_vector("pad", 2 * spatial);
  c.require_vector("bias", size_t(c_out));
  c.require_scalar("pad_type");
  std::vector<int64_t> strides = c.ints("strides");
  std::vector<int64_t> dilations = c.ints("dilations");
  std::vector<int64_t> pad = c.ints("pad");
  c.require_pad_type(true);
  const std::string& pad_type = c.text("pad_type");
  for (size_t i = 0; i < spatial; ++i) {
    if (strides[i] < 1) c.fail("strides", "must be positive, not " + std::to_string(strides[i]));
    if (dilations[i] < 1) c.fail("dilations", "must be positive, not " + std::to_string(dilations[i]));
    // A dilation other than 1 is accepted only when the weight is a constant.
    if (dilations[i] != 1 && !c.is_constant("weight")) {
      c.fail("dilations", "must all be 1 when the weight is not a constant");
    }
  }
  for (int64_t p : pad) {
    if (p < 0) c.fail("pad", "must not be negative, not " + std::to_string(p));
  }

  std::vector<int64_t> out = {x[0], c_out};
  for (size_t i = 0; i < spatial; ++i) {
    int64_t d = x[2 + i];
    int64_t s = strides[i];
    // k_eff is the span the dilated kernel covers: kernel 3 with dilation 2 spans 5 input
    // positions.
    int64_t k_eff = (w[2 + i] - 1) * dilations[i] + 1;
    int64_t size = 0;
    if (pad_type == "same" || pad_type == "same_lower") {
      // The same pad types give ceil(d / s) whatever the kernel size, e.g. 7 with stride 2 gives
      // 4.
      size = ceil_div(d, s);
    } else {
      // Only custom adds the pad values. Example without padding: d 10, kernel 3, stride 2 give
      // (10 - 3) / 2 + 1 = 4.
      int64_t total = pad_type == "custom" ? pad[2 * i] + pad[2 * i + 1] : 0;
      // A kernel wider than the padded input gives 0 here, and the check below refuses it.
      size = d + total < k_eff ? 0 : (d + total - k_eff) / s + 1;
    }
    if (size < 1) {
      c.fail("spatial size " + std::to_string(d) + " with kernel " + std::to_string(w[2 + i]) +
             " (dilated to " + std::to_string(k_eff) + ") and padding " + quoted(pad_type) +
             " leaves no output in dimension " + std::to_string(2 + i));
    }
    out.push_back(size);
  }
  c.set_result({c.type("x").dtype, out});
}

void infer_matmul(OpContext& c) {
  c.default_bools("transpose_x", {false}, true);
  c.default_bools("transpose_y", {false}, true);
  DType dx = c.type("x").dtype;
  DType dy = c.type("y").dtype;
  // With matching dtypes the result simply takes x's dtype.
  DType result_dtype = dx;
  if (dx != dy) {
    // Mixed types are allowed when exactly one side is a constant (a float or
    // integer weight beside a float activation); the other side's dtype wins.
    bool cx = c.is_constant("x");
    bool cy = c.is_constant("y");
    // variable is the dtype of the non-constant side; an fp32 constant x with an fp16 y gives
    // fp16.
    DType variable = cx ? dy : dx;
    // If both sides are constant, both are variable, or the variable side is an integer, the
    // dtypes must be equal.
    if (cx == cy || is_integer(variable)) c.require_same_dtype("y", "x");
    result_dtype = variable;
  }
  std::vector<int64_t> x = c.type("x").shape;
  std::vector<int64_t> y = c.type("y").shape;
  if (x.empty()) c.fail("x", "must have rank 1 or more");
  if (y.empty()) c.fail("y", "must have rank 1 or more");
  bool tx = c.boolean("transpose_x");
  bool ty = c.boolean("transpose_y");
  if (tx && x.size() == 1) c.fail("transpose_x", "cannot transpose a rank-1 x");
  if (ty && y.size() == 1) c.fail("transpose_y", "cannot transpose a rank-1 y");
  // Rank-1 operands are promoted as in a vector product: x to [1, K], y to [K, 1]. The added axis
  // is left out of the result.
  bool x_vector = x.size() == 1;
  bool y_vector = y.size() == 1;
  if (x_vector) x.insert(x.begin(), 1);
  if (y_vector) y.push_back(1);
  // Transposes swap the last two axes after promotion, so they apply to the matrix axes only.
  if (tx) std::swap(x[x.size() - 1], x[x.size() - 2]);
  if (ty) std::swap(y[y.size() - 1], y[y.size() - 2]);
  int64_t m = x[x.size() - 2], k = x.back();
  int64_t k2 = y[y.size() - 2], n = y.back();
  if (k != k2) {
    c.fail("inner dimensions differ: x gives " + std::to_string(k) + ", y gives " + std::to_string(k2) +
           " (x " + shape_text(c.type("x").shape) + ", y " + shape_text(c.type("y").shape) + ")");
  }
  // Batch axes broadcast right-aligned. The longer list is kept, and each matched pair must be
  // equal or contain a 1. Example: x [2,1,3,4] with y [5,4,6] gives batch [2,5] and result
  // [2,5,3,6].
  std::vector<int64_t> bx(x.begin(), x.end() - 2), by(y.begin(), y.end() - 2);
  if (bx.size() < by.size()) std::swap(bx, by);
  size_t offset = bx.size() - by.size();
  for (size_t i = 0; i < by.size(); ++i) {
    int64_t& d = bx[offset + i];
    if (d == by[i] || by[i] == 1) continue;
    if (d != 1) {
      c.fail("batch dimensions of x " + shape_text(c.type("x").shape) + " and y " +
             shape_text(c.type("y").shape) + " do not broadcast");
    }
    d = by[i];
  }
  std::vector<int64_t> out = bx;
  if (!x_vector) out.push_back(m);
  if (!y_vector) out.push_back(n);
  if (out.size() > kMaxRank) c.fail("result rank " + std::to_string(out.size()) + " is above 5");
  c.set_result({result_dtype, out});
}

void infer_linear(OpContext& c) {
  c.require_rank("x", 1, 3);
  c.require_rank("weight", 2, 2);
  const std::vector<int64_t> x = c.type("x").shape;
  const std::vector<int64_t> w = c.type("weight").shape;
  // weight is [out_features, in_features], and in_features must equal x's last axis.
  if (w[1] != x.back()) {
    c.fail("weight", "has " + std::to_string(w[1]) + " input features, x " + shape_text(x) + " has " +
                         std::to_string(x.back()));
  }
  // An integer weight (converted when the program is compiled) takes an x-typed bias.
  DType weight = c.type("weight").dtype;
  // Example: fp16 x with an int8 weight gets an fp16 zero bias of w[0] values.
  c.default_filled("bias", {is_integer(weight) ? c.type("x").dtype : weight, {w[0]}}, 0.0);
  c.require_vector("bias", size_t(w[0]));
  std::vector<int64_t> out = x;
  // Only the last axis changes; x [2,7,16] with weight [32,16] gives [2,7,32].
  out.back() = w[0];
  c.set_result({c.type("x").dtype, out});
}

}  // namespace

const OpSignature op_signature_conv{{{"x", true, false, kFloat},
                           {"weight", true, false, kFloat},
                           {"bias", false, false, kFloat},
                           {"strides", false, true, kInt},
                           {"pad_type", false, true, kString},
                           {"pad", false, true, kInt},
                           {"dilations", false, true, kInt},
                           {"groups", false, true, kInt}},
                          infer_conv};

const OpSignature op_signature_matmul{{{"x", true, false, kNumeric | kNarrowInt},
                             {"y", true, false, kNumeric | kNarrowInt},
                             {"transpose_x", false, true, kBool},
                             {"transpose_y", false, true, kBool}},
                            infer_matmul};

// weight also admits integer dtypes, for which infer_linear types the bias after x.
const OpSignature op_signature_linear{
    {{"x", true, false, kFloat}, {"weight", true, true, kFloat | kInt | kNarrowInt}, {"bias", false, true, kFloat}},
    infer_linear};

}  // namespace vorn::neural_engine::frontend
