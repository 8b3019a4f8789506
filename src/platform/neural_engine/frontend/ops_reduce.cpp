// Reductions over axes, softmax and layer normalisation.
#include <algorithm>
#include <numeric>

#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Returns the axes 0 to rank-1, so rank 3 gives {0, 1, 2}; it is the default when axes is omitted,
// which reduces every axis.
std::vector<int64_t> all_axes(size_t rank) {
  std::vector<int64_t> axes(rank);
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// Normalised, sorted, distinct axes of the constant `param` for a tensor of `rank`.
std::vector<int64_t> read_axes(OpContext& c, const char* param, size_t rank) {
  // A scalar axis is rejected here rather than wrapped into a one-element list.
  if (c.rank(param) != 1) c.fail(param, "must be a 1-D list of axes, not " + type_text(c.type(param)));
  std::vector<int64_t> axes = c.ints(param);
  // Normalising before sorting means two spellings of one axis end up equal and next to each
  // other.
  for (int64_t& a : axes) a = c.axis(param, a, rank);
  std::sort(axes.begin(), axes.end());
  // Sorting places equal axes side by side, so one adjacent_find pass finds any duplicate.
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) c.fail(param, "names an axis twice");
  return axes;
}

// Builds the output shape by dropping each reduced axis, or keeping it as size 1 when keep_dims is
// set. For example, x [2,3,4] with axes {1} gives [2,4], or [2,1,4] with keep_dims. With the
// default all-axes list the result is the scalar shape [].
void infer_reduce(OpContext& c) {
  size_t rank = c.rank("x");
  c.require_rank("x", 1, kMaxRank);
  c.default_ints("axes", all_axes(rank));
  c.default_bools("keep_dims", {false}, true);
  std::vector<int64_t> axes = read_axes(c, "axes", rank);
  // Stores the canonical list, sorted and normalised, in place of the written one, so later stages
  // see one form.
  c.set_ints("axes", axes);
  bool keep = c.boolean("keep_dims");
  const std::vector<int64_t> x = c.type("x").shape;
  std::vector<int64_t> out;
  for (size_t i = 0; i < rank; ++i) {
    // The binary search relies on read_axes having sorted the list.
    bool reduced = std::binary_search(axes.begin(), axes.end(), int64_t(i));
    if (!reduced) {
      out.push_back(x[i]);
    } else if (keep) {
      out.push_back(1);
    }
  }
  c.set_result({c.type("x").dtype, out});
}

// Softmax keeps x's type unchanged; only the axis is defaulted to the last axis, normalised and
// stored back.
void infer_softmax(OpContext& c) {
  c.require_rank("x", 1, kMaxRank);
  c.default_ints("axis", {-1}, true);
  c.set_ints("axis", {c.axis("axis", c.int_scalar("axis"), c.rank("x"))}, true);
  c.set_result(c.type("x"));
}

// gamma and beta must have the shape formed by the sizes of the normalised axes, taken in sorted
// order. For example, x [2,3,4] with axes {2,1} sorts to {1,2} and needs [3,4]; with axes {-1} it
// needs [4].
void infer_layer_norm(OpContext& c) {
  size_t rank = c.rank("x");
  c.require_rank("x", 1, kMaxRank);
  c.default_ints("axes", all_axes(rank));
  std::vector<int64_t> axes = read_axes(c, "axes", rank);
  c.set_ints("axes", axes);
  std::vector<int64_t> normalized;
  for (int64_t a : axes) normalized.push_back(c.type("x").shape[size_t(a)]);
  DType dtype = c.type("x").dtype;
  // Defaults of ones for gamma and zeros for beta make an omitted scale or shift have no effect;
  // epsilon defaults to a scalar 1e-5 in x's dtype.
  c.default_filled("gamma", {dtype, normalized}, 1.0);
  c.default_filled("beta", {dtype, normalized}, 0.0);
  c.default_filled("epsilon", {dtype, {}}, 1e-5);
  // A supplied gamma or beta must match exactly; no broadcasting from a smaller shape is allowed.
  for (const char* p : {"gamma", "beta"}) {
    if (c.type(p).shape != normalized) {
      c.fail(p, "has shape " + shape_text(c.type(p).shape) + ", expected " + shape_text(normalized) +
                    " (the sizes of the normalised axes)");
    }
  }
  c.require_scalar("epsilon");
  c.set_result(c.type("x"));
}

const std::vector<ParamSignature> kReduceParams = {
    {"x", true, false, kNumeric}, {"axes", false, true, kInt}, {"keep_dims", false, true, kBool}};

}  // namespace

// Sum, mean, max, min and prod share one signature and one inference, since only the output shape
// is inferred here and it does not depend on the reduction.
const OpSignature op_signature_reduce_sum{kReduceParams, infer_reduce};
const OpSignature op_signature_reduce_mean{kReduceParams, infer_reduce};
const OpSignature op_signature_reduce_max{kReduceParams, infer_reduce};
const OpSignature op_signature_reduce_min{kReduceParams, infer_reduce};
const OpSignature op_signature_reduce_prod{kReduceParams, infer_reduce};

// Same parameters as kReduceParams except that x is limited to kFloat instead of kNumeric; the
// shape inference is identical.
const std::vector<ParamSignature> kFloatReduceParams = {
    {"x", true, false, kFloat}, {"axes", false, true, kInt}, {"keep_dims", false, true, kBool}};
const OpSignature op_signature_reduce_l1_norm{kFloatReduceParams, infer_reduce};
const OpSignature op_signature_reduce_l2_norm{kFloatReduceParams, infer_reduce};
const OpSignature op_signature_reduce_log_sum{kFloatReduceParams, infer_reduce};
const OpSignature op_signature_reduce_log_sum_exp{kFloatReduceParams, infer_reduce};
const OpSignature op_signature_reduce_sum_square{kFloatReduceParams, infer_reduce};

const OpSignature op_signature_softmax{{{"x", true, false, kFloat}, {"axis", false, true, kInt}}, infer_softmax};

const OpSignature op_signature_layer_norm{{{"x", true, false, kFloat},
                                 {"axes", false, true, kInt},
                                 {"gamma", false, false, kFloat},
                                 {"beta", false, false, kFloat},
                                 {"epsilon", false, true, kFloat}},
                                infer_layer_norm};

}  // namespace vorn::neural_engine::frontend
