// batch_norm, instance_norm, l2_norm, local_response_norm, the pools,
// nearest-neighbour resampling and scaled_dot_product_attention (layer_norm
// is with the reductions in ops_reduce.cpp).

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"
#include "platform/neural_engine/padding.h"

namespace vorn::neural_engine::frontend {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

// gamma and beta default to 1 and 0, epsilon to 1e-5, all typed like x.
void channel_defaults(OpContext& c) {
  DType dtype = c.type("x").dtype;
  // The channel count is read from axis 1; both callers check for rank 3 or more before calling
  // this.
  int64_t channels = c.type("x").shape[1];
  c.default_filled("gamma", {dtype, {channels}}, 1.0);
  c.default_filled("beta", {dtype, {channels}}, 0.0);
  c.default_filled("epsilon", {dtype, {}}, 1e-5);
  c.require_scalar("epsilon");
  // gamma and beta must have one entry per channel whether they were supplied or defaulted.
  for (const char* p : {"gamma", "beta"}) c.require_vector(p, size_t(channels));
}

void infer_batch_norm(OpContext& c) {
  c.require_rank("x", 3, 5);
  channel_defaults(c);
  // mean and variance have no defaults and must each have one entry per channel.
  for (const char* p : {"mean", "variance"}) c.require_vector(p, size_t(c.type("x").shape[1]));
  c.set_result(c.type("x"));
}

void infer_instance_norm(OpContext& c) {
  c.require_rank("x", 3, 4);
  channel_defaults(c);
  c.set_result(c.type("x"));
}

void infer_l2_norm(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  // l2_norm's epsilon defaults to 1e-6, unlike the 1e-5 in channel_defaults.
  c.default_filled("epsilon", {c.type("x").dtype, {}}, 1e-6);
  c.require_scalar("epsilon");
  c.set_result(c.type("x"));
}

void infer_local_response_norm(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  DType dtype = c.type("x").dtype;
  c.default_filled("alpha", {dtype, {}}, 1e-4);
  c.default_filled("beta", {dtype, {}}, 0.75);
  c.default_filled("k", {dtype, {}}, 1.0);
  for (const char* p : {"size", "alpha", "beta", "k"}) c.require_scalar(p);
  // size gets no default and must be at least 1; alpha, beta and k are defaulted as scalars of x's
  // dtype.
  if (c.int_scalar("size") < 1) c.fail("size", "must be at least 1, not " + str(c.int_scalar("size")));
  c.set_result(c.type("x"));
}

// Pools: fills strides, pad, ceil_mode (and exclude_padding_from_average),
// then rebinds pad to the before/after pairs the pad type gives.
void infer_pool(OpContext& c) {
  c.require_rank("x", 3, 5);
  const std::vector<int64_t> x = c.type("x").shape;
  // The first two axes are batch and channels, leaving 1 to 3 spatial axes.
  size_t spatial = x.size() - 2;
  c.require_vector("kernel_sizes", spatial);
  c.default_ints("strides", std::vector<int64_t>(spatial, 1));
  c.default_ints("pad", std::vector<int64_t>(2 * spatial, 0));
  c.default_bools("ceil_mode", {false}, true);
  // Only avg_pool receives the exclude_padding_from_average default, chosen by op name because
  // three pools share this function.
  if (c.op_name() == std::string("avg_pool")) c.default_bools("exclude_padding_from_average", {false}, true);
  c.require_vector("strides", spatial);
  c.require_vector("pad", 2 * spatial);
  std::vector<int64_t> kernel = c.ints("kernel_sizes"), strides = c.ints("strides"), pad = c.ints("pad");
  c.require_pad_type(true);
  const std::string& pad_type = c.text("pad_type");
  bool ceil_mode = c.boolean("ceil_mode");
  if (ceil_mode && (spatial > 2 || pad_type == "same" || pad_type == "same_lower")) {
    c.fail("ceil_mode", "is allowed only for 1-D and 2-D pools without \"same\" padding");
  }
  std::vector<int64_t> out = {x[0], x[1]}, pairs;
  for (size_t i = 0; i < spatial; ++i) {
    int64_t d = x[2 + i], k = kernel[i], s = strides[i];
    if (k < 1) c.fail("kernel_sizes", "must be positive, not " + str(k));
    if (s < 1) c.fail("strides", "must be positive, not " + str(s));
    int64_t before = 0, after = 0;
    // custom takes pairs from pad, valid leaves both sides zero, and any other pad type asks
    // same_padding.
    if (pad_type == "custom") {
      before = pad[2 * i];
      after = pad[2 * i + 1];
      if (before < 0 || after < 0) c.fail("pad", "must not be negative");
      if (ceil_mode && before != after) c.fail("pad", "must be symmetric with ceil_mode");
    } else if (pad_type != "valid") {
      const Padding same = same_padding(pad_type, d, s, k);
      before = same.before;
      after = same.after;
    }
    int64_t total = before + after;
    // This is the floor formula. d 7, k 3, s 2 and no padding give (7-3)/2+1 = 3. A padded input
    // shorter than the kernel gives 0, which fails below.
    int64_t size = d + total < k ? 0 : (d + total - k) / s + 1;
    if (ceil_mode && d + total >= k) {
      // Rounding up can add one window. d 6, k 3, s 2 floor to 2 but give (6-3+1)/2+1 = 3 here.
      size = (d + total - k + s - 1) / s + 1;
      // With padding, the last window is dropped if it starts at or past d + total/2. For d 5, k
      // 2, s 2 and pad 1/1, ceil gives 4, the last start (3*2 = 6) reaches 6, and size becomes 3.
      if (total > 0 && (size - 1) * s >= d + total / 2) --size;
      // A window starting past the padded input would see nothing.
      while (size > 1 && (size - 1) * s - before >= d + after) --size;
    }
    if (size < 1) {
      c.fail("spatial size " + str(d) + " with kernel " + str(k) + " and padding " + quoted(pad_type) +
             " leaves no output in dimension " + str(int64_t(2 + i)));
    }
    out.push_back(size);
    pairs.push_back(before);
    pairs.push_back(after);
  }
  // pad is rebound to explicit before/after pairs for every pad type, so same and valid padding
  // reach later stages as concrete numbers.
  c.set_ints("pad", pairs);
  c.set_result({c.type("x").dtype, out});
}

void infer_upsample_nearest(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  // The output shape comes from upsampled_shape; this function checks only x's rank.
  c.set_result({c.type("x").dtype, upsampled_shape(c)});
}

void infer_resize_nearest(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  std::vector<int64_t> out = c.type("x").shape;
  size_t r = out.size();
  // Only the last two axes are replaced; all leading axes are kept.
  out[r - 2] = c.int_scalar("target_size_height");
  out[r - 1] = c.int_scalar("target_size_width");
  if (out[r - 2] < 1 || out[r - 1] < 1) c.fail("the target size must be positive");
  c.set_result({c.type("x").dtype, out});
}

void infer_attention(OpContext& c) {
  c.require_same_dtype("key", "query");
  c.require_same_dtype("value", "query");
  // Shapes follow query [..., L, E], key [..., S, E], value [..., S, Ev]. For example, q
  // [2,8,5,64], k [2,8,7,64] and v [2,8,7,32] yield [2,8,5,32].
  const std::vector<int64_t> q = c.type("query").shape, k = c.type("key").shape, v = c.type("value").shape;
  size_t r = q.size();
  if (r < 3 || k.size() != r || v.size() != r) c.fail("query, key and value need one rank of 3 or more");
  for (size_t d = 0; d + 2 < r; ++d) {
    // Batch axes must match exactly; no broadcasting is applied to them.
    if (k[d] != q[d] || v[d] != q[d]) c.fail("the batch axes of query, key and value differ");
  }
  if (k[r - 1] != q[r - 1]) c.fail("key", "has " + str(k[r - 1]) + " features, query has " + str(q[r - 1]));
  if (v[r - 2] != k[r - 2]) c.fail("value", "has " + str(v[r - 2]) + " rows, key has " + str(k[r - 2]));
  if (c.has("attn_mask")) {
    const std::vector<int64_t> m = c.type("attn_mask").shape;
    // The scores shape is query's with its last axis replaced by key's rows, [2,8,5,7] in the
    // example above.
    std::vector<int64_t> scores(q.begin(), q.end() - 1);
    scores.push_back(k[r - 2]);
    bool fits = m.size() <= scores.size();
    // The mask aligns to the trailing axes, and each size must match or be 1. [5,7] or [8,1,7]
    // fits [2,8,5,7], while a mask of more axes than the scores fails.
    for (size_t i = 0; fits && i < m.size(); ++i) {
      int64_t want = scores[scores.size() - m.size() + i];
      fits = m[i] == want || m[i] == 1;
    }
    if (!fits) c.fail("attn_mask", "shape " + shape_text(m) + " does not broadcast to the scores " + shape_text(scores));
  }
  std::vector<int64_t> out = q;
  // The result keeps query's shape except for the last axis, which takes value's feature count.
  out.back() = v.back();
  c.set_result({c.type("query").dtype, out});
}

// max_pool and l2_pool use this list as is, and avg_pool_params copies it and appends one entry.
const std::vector<ParamSignature> kPoolParams = {{"x", true, false, kFloat},
                                                 {"kernel_sizes", true, true, kInt},
                                                 {"strides", false, true, kInt},
                                                 {"pad_type", true, true, kString},
                                                 {"pad", false, true, kInt},
                                                 {"ceil_mode", false, true, kBool}};

std::vector<ParamSignature> avg_pool_params() {
  std::vector<ParamSignature> p = kPoolParams;
  p.push_back({"exclude_padding_from_average", false, true, kBool});
  return p;
}

}  // namespace

const OpSignature op_signature_batch_norm{{{"x", true, false, kFloat},
                                           {"mean", true, true, kFloat},
                                           {"variance", true, true, kFloat},
                                           {"gamma", false, true, kFloat},
                                           {"beta", false, true, kFloat},
                                           {"epsilon", false, true, kFloat}},
                                          infer_batch_norm};
const OpSignature op_signature_instance_norm{{{"x", true, false, kFloat},
                                              {"gamma", false, true, kFloat},
                                              {"beta", false, true, kFloat},
                                              {"epsilon", false, true, kFloat}},
                                             infer_instance_norm};
const OpSignature op_signature_l2_norm{{{"x", true, false, kFloat}, {"epsilon", false, true, kFloat}}, infer_l2_norm};
const OpSignature op_signature_local_response_norm{{{"x", true, false, kFloat},
                                                    {"size", true, true, kInt},
                                                    {"alpha", false, true, kFloat},
                                                    {"beta", false, true, kFloat},
                                                    {"k", false, true, kFloat}},
                                                   infer_local_response_norm};
const OpSignature op_signature_avg_pool{avg_pool_params(), infer_pool};
const OpSignature op_signature_max_pool{kPoolParams, infer_pool};
const OpSignature op_signature_l2_pool{kPoolParams, infer_pool};
const OpSignature op_signature_upsample_nearest_neighbor{{{"x", true, false, kFloat},
                                                          {"scale_factor_height", false, true, kNumeric},
                                                          {"scale_factor_width", false, true, kNumeric}},
                                                         infer_upsample_nearest};
const OpSignature op_signature_resize_nearest_neighbor{{{"x", true, false, kFloat},
                                                        {"target_size_height", true, true, kInt},
                                                        {"target_size_width", true, true, kInt}},
                                                       infer_resize_nearest};
const OpSignature op_signature_scaled_dot_product_attention{{{"query", true, false, kFloat},
                                                             {"key", true, false, kFloat},
                                                             {"value", true, false, kFloat},
                                                             {"attn_mask", false, false, kFloat | kBool}},
                                                            infer_attention};

}  // namespace vorn::neural_engine::frontend
