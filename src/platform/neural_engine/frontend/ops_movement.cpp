// More data movement: split (several results), squeeze, expand_dims,
// flatten2d, reverse, tile, stack, slice_by_size, pad and the depth/space
// reorderings. Every axis reaches the compiler normalised.
#include <algorithm>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

// The sizes of the pieces: num_splits equal pieces, or split_sizes; both
// given must agree. Rebinds split_sizes to the sizes and drops nothing else.
void infer_split(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  if (x.empty()) c.fail("x", "cannot split a scalar");
  // The axis is normalised against x's rank and written back, so later stages see one index form.
  int64_t axis = c.axis("axis", c.int_scalar("axis"), x.size());
  c.set_ints("axis", {axis}, true);
  int64_t length = x[size_t(axis)];
  std::vector<int64_t> sizes;
  if (c.has("split_sizes")) {
    if (c.rank("split_sizes") != 1) c.fail("split_sizes", "must be a 1-D list of sizes");
    sizes = c.ints("split_sizes");
    int64_t total = 0;
    // Each piece needs at least 1 element and the sizes must sum to the axis length. An axis of 10
    // accepts [3,3,4] but rejects [3,3,3].
    for (int64_t s : sizes) {
      if (s < 1) c.fail("split_sizes", "has the size " + str(s) + "; every piece needs at least one element");
      total += s;
    }
    if (total != length) {
      c.fail("split_sizes", shape_text(sizes) + " adds up to " + str(total) + ", not the " + str(length) +
                                " elements of axis " + str(axis));
    }
    // When both parameters are given, num_splits must equal the number of split_sizes entries.
    if (c.has("num_splits") && c.int_scalar("num_splits") != int64_t(sizes.size())) {
      c.fail("num_splits", str(c.int_scalar("num_splits")) + " differs from the " + str(int64_t(sizes.size())) +
                               " entries of split_sizes");
    }
  } else if (c.has("num_splits")) {
    int64_t n = c.int_scalar("num_splits");
    // num_splits must divide the axis evenly. Length 12 with num_splits 3 gives [4,4,4];
    // num_splits 5 fails.
    if (n < 1 || length % n != 0) {
      c.fail("num_splits", str(n) + " does not divide the " + str(length) + " elements of axis " + str(axis));
    }
    sizes.assign(size_t(n), length / n);
  } else {
    c.fail("needs num_splits or split_sizes");
  }
  // split_sizes is rebound on both paths, so downstream code reads one form whichever parameter
  // was given.
  c.set_ints("split_sizes", sizes);
  std::vector<TensorType> results;
  // There is one result per piece, each a copy of x's type with only the split axis resized.
  for (int64_t s : sizes) {
    TensorType t = c.type("x");
    t.shape[size_t(axis)] = s;
    results.push_back(t);
  }
  c.set_results(results);
}

// With axes, only listed axes of size 1 are dropped; without axes, every size-1 axis is. [1,3,1]
// with axes [2] gives [1,3], and with no axes gives [3].
void infer_squeeze(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  std::vector<bool> drop(x.size(), false);
  if (c.has("axes")) {
    // An axis listed twice is harmless, because drop is only ever set to true.
    for (int64_t a : c.ints("axes")) {
      int64_t axis = c.axis("axes", a, x.size());
      if (x[size_t(axis)] == 1) drop[size_t(axis)] = true;  // an axis of another size stays
    }
  } else {
    for (size_t d = 0; d < x.size(); ++d) drop[d] = x[d] == 1;
  }
  std::vector<int64_t> out;
  for (size_t d = 0; d < x.size(); ++d)
    if (!drop[d]) out.push_back(x[d]);
  c.set_result({c.type("x").dtype, out});
}

void infer_expand_dims(OpContext& c) {
  std::vector<int64_t> out = c.type("x").shape;
  // The axes index the result, so they are normalised against the result rank, which is x's rank
  // plus the number of new axes.
  std::vector<int64_t> axes = c.ints("axes");
  size_t rank = out.size() + axes.size();
  if (rank > kMaxRank) c.fail("axes", "give rank " + str(int64_t(rank)) + ", above 5");
  for (int64_t& a : axes) a = c.axis("axes", a, rank);
  // Sorting ascending lets each insert land at its final position. x [3,4] with axes [3,0] sorts
  // to [0,3] and gives [1,3,4,1].
  std::sort(axes.begin(), axes.end());
  // After the sort, any repeated axis sits next to its twin.
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) c.fail("axes", "names an axis twice");
  for (int64_t a : axes) out.insert(out.begin() + a, 1);
  c.set_result({c.type("x").dtype, out});
}

void infer_flatten2d(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  c.default_ints("axis", {1}, true);
  int64_t axis = c.int_scalar("axis");
  int64_t r = int64_t(x.size());
  // axis may equal r, which leaves every dimension in the first size.
  if (axis < -r || axis > r) c.fail("axis", "axis " + str(axis) + " is out of range for rank " + str(r));
  if (axis < 0) axis += r;
  int64_t first = 1, second = 1;
  // Dimensions before axis multiply into the first size and the rest into the second. [2,3,4]
  // gives [2,12] at axis 1, [1,24] at axis 0 and [24,1] at axis 3.
  for (int64_t d = 0; d < r; ++d) (d < axis ? first : second) *= x[size_t(d)];
  c.set_result({c.type("x").dtype, {first, second}});
}

void infer_reverse(OpContext& c) {
  size_t rank = c.rank("x");
  std::vector<int64_t> flips(rank, 0);
  if (c.has("axes")) {
    // Each listed axis toggles a flag. Axes [0,2,0] on rank 3 flip only axis 2.
    for (int64_t a : c.ints("axes")) flips[size_t(c.axis("axes", a, rank))] ^= 1;  // twice flips back
  } else {
    flips.assign(rank, 1);
  }
  std::vector<int64_t> axes;
  for (size_t d = 0; d < rank; ++d)
    if (flips[d]) axes.push_back(int64_t(d));
  // axes is rebound to the ascending, duplicate-free list of axes that actually flip; with no axes
  // given, that is every axis.
  c.set_ints("axes", axes);
  c.set_result(c.type("x"));
}

void infer_tile(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  // reps needs exactly one entry per axis of x.
  c.require_vector("reps", x.size());
  std::vector<int64_t> reps = c.ints("reps"), out;
  for (size_t d = 0; d < x.size(); ++d) {
    if (reps[d] < 1) c.fail("reps", "must be at least 1, not " + str(reps[d]));
    // Each size is multiplied by its rep, so [2,3] with reps [2,1] gives [4,3].
    out.push_back(x[d] * reps[d]);
  }
  // A negative checked_element_count rejects the tiled shape.
  if (checked_element_count(out) < 0) c.fail("the result " + shape_text(out) + " is too large");
  c.set_result({c.type("x").dtype, out});
}

void infer_stack(OpContext& c) {
  std::vector<Value> values = c.tuple("values");
  const TensorType first = values[0].type;
  for (const Value& v : values) {
    // The whole type must match, dtype and shape alike, so no broadcasting happens between stacked
    // values.
    if (v.type != first) {
      c.fail("values", "'" + v.name + "' is " + type_text(v.type) + ", '" + values[0].name + "' is " +
                           type_text(first) + "; stacked values need one type");
    }
  }
  // The new axis is normalised against rank + 1. Three [2,4] values at axis 1 give [2,3,4].
  int64_t axis = c.axis("axis", c.int_scalar("axis"), first.shape.size() + 1);
  c.set_ints("axis", {axis}, true);
  std::vector<int64_t> out = first.shape;
  out.insert(out.begin() + axis, int64_t(values.size()));
  if (out.size() > kMaxRank) c.fail("the result rank " + str(int64_t(out.size())) + " is above 5");
  c.set_result({first.dtype, out});
}

void infer_slice_by_size(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  c.require_vector("begin", x.size());
  c.require_vector("size", x.size());
  std::vector<int64_t> begin = c.ints("begin"), size = c.ints("size"), out;
  for (size_t d = 0; d < x.size(); ++d) {
    // A negative begin counts from the end of the axis.
    if (begin[d] < 0) begin[d] += x[d];
    // A size of -1 takes the rest of the axis. On an axis of 10, begin -3 becomes 7 and size -1
    // gives 3; begin 7 with size 4 fails because 11 > 10.
    int64_t n = size[d] == -1 ? x[d] - begin[d] : size[d];
    if (begin[d] < 0 || begin[d] >= x[d] || n < 1 || begin[d] + n > x[d]) {
      // The message re-reads begin from the parameter, so it shows the value as given rather than
      // the normalised one.
      c.fail("size", "the slice of axis " + str(int64_t(d)) + " (begin " + str(c.ints("begin")[d]) + ", size " +
                         str(size[d]) + ") does not fit its " + str(x[d]) + " elements");
    }
    out.push_back(n);
  }
  // begin is rebound with negatives resolved, while size is left as given.
  c.set_ints("begin", begin);
  c.set_result({c.type("x").dtype, out});
}

void infer_pad(OpContext& c) {
  const std::vector<int64_t> x = c.type("x").shape;
  size_t rank = x.size();
  c.default_string("mode", "constant");
  // An absent constant_val becomes a scalar 0 of x's dtype, so the dtype check that follows passes
  // for the default.
  c.default_filled("constant_val", {c.type("x").dtype, {}}, 0.0);
  c.require_scalar("constant_val");
  c.require_same_dtype("constant_val", "x");
  const std::string& mode = c.text("mode");
  if (mode != "constant" && mode != "reflect" && mode != "replicate") {
    c.fail("mode", "unknown mode " + quoted(mode) + " (expected \"constant\", \"reflect\" or \"replicate\")");
  }
  if (c.rank("pad") != 1) c.fail("pad", "must be a 1-D list of sizes");
  std::vector<int64_t> pad = c.ints("pad");
  // pad must hold whole before/after pairs, at most one pair per axis.
  if (pad.size() % 2 != 0 || pad.size() > 2 * rank) {
    c.fail("pad", "has " + str(int64_t(pad.size())) + " entries; it needs two per padded axis, at most " +
                      str(int64_t(2 * rank)));
  }
  // The pairs pad the last axes; the full list has before and after for every axis.
  std::vector<int64_t> full(2 * rank - pad.size(), 0);
  // For rank 4 with pad [1,2], full is [0,0,0,0,0,0,1,2]: only the last axis grows, by 1 before
  // and 2 after.
  full.insert(full.end(), pad.begin(), pad.end());
  std::vector<int64_t> out;
  for (size_t d = 0; d < rank; ++d) {
    int64_t before = full[2 * d], after = full[2 * d + 1];
    if (before < 0 || after < 0) c.fail("pad", "must not be negative");
    // reflect allows at most size-1 per side and replicate at most size. For an axis of 3, these
    // limits are 2 and 3.
    if (mode == "reflect" && (before > x[d] - 1 || after > x[d] - 1)) {
      c.fail("pad", "reflect pads axis " + str(int64_t(d)) + " by " + str(std::max(before, after)) +
                        ", more than its " + str(x[d]) + " elements less one");
    }
    if (mode == "replicate" && (before > x[d] || after > x[d])) {
      c.fail("pad", "replicate pads axis " + str(int64_t(d)) + " by more than its " + str(x[d]) + " elements");
    }
    out.push_back(x[d] + before + after);
  }
  // pad is rebound to the full list, so every axis carries an explicit pair.
  c.set_ints("pad", full);
  c.set_result({c.type("x").dtype, out});
}

// depth_to_space, space_to_depth, pixel_shuffle, pixel_unshuffle: the factor
// parameter is `factor`; `up` moves channels into space.
void infer_reorder(OpContext& c, const char* factor, bool up) {
  c.require_rank("x", 4, 4);
  std::vector<int64_t> x = c.type("x").shape;
  int64_t f = c.int_scalar(factor);
  if (f < 1) c.fail(factor, "must be at least 1, not " + str(f));
  if (up) {
    // Upward reordering needs f*f to divide the channels. [1,12,4,3] with f 2 gives [1,3,8,6], and
    // the downward branch maps it back.
    if (x[1] % (f * f) != 0) c.fail(factor, str(f) + "^2 does not divide the " + str(x[1]) + " channels");
    x = {x[0], x[1] / (f * f), x[2] * f, x[3] * f};
  } else {
    if (x[2] % f != 0 || x[3] % f != 0) {
      c.fail(factor, str(f) + " does not divide the spatial sizes " + str(x[2]) + " and " + str(x[3]));
    }
    x = {x[0], x[1] * f * f, x[2] / f, x[3] / f};
  }
  c.set_result({c.type("x").dtype, x});
}
// These wrappers choose only the factor parameter's name and the direction.
void infer_depth_to_space(OpContext& c) { infer_reorder(c, "block_size", true); }
void infer_space_to_depth(OpContext& c) { infer_reorder(c, "block_size", false); }
void infer_pixel_shuffle(OpContext& c) { infer_reorder(c, "upscale_factor", true); }

}  // namespace

// infer_split rejects the op unless num_splits or split_sizes is present.
const OpSignature op_signature_split{{{"x", true, false, kTensorTypes},
                                      {"axis", true, true, kInt},
                                      {"num_splits", false, true, kInt},
                                      {"split_sizes", false, true, kInt}},
                                     infer_split};
const OpSignature op_signature_squeeze{{{"x", true, false, kTensorTypes}, {"axes", false, true, kInt}}, infer_squeeze};
const OpSignature op_signature_expand_dims{{{"x", true, false, kTensorTypes}, {"axes", true, true, kInt}},
                                           infer_expand_dims};
const OpSignature op_signature_flatten2d{{{"x", true, false, kTensorTypes}, {"axis", false, true, kInt}},
                                         infer_flatten2d};
const OpSignature op_signature_reverse{{{"x", true, false, kTensorTypes}, {"axes", false, true, kInt}}, infer_reverse};
const OpSignature op_signature_tile{{{"x", true, false, kTensorTypes}, {"reps", true, true, kInt}}, infer_tile};
// values carries an extra flag and is read in infer_stack through c.tuple as a list of values.
const OpSignature op_signature_stack{{{"values", true, false, kTensorTypes, true}, {"axis", true, true, kInt}},
                                     infer_stack};
const OpSignature op_signature_slice_by_size{
    {{"x", true, false, kTensorTypes}, {"begin", true, true, kInt}, {"size", true, true, kInt}},
    infer_slice_by_size};
// pad accepts only float x and a float constant_val.
const OpSignature op_signature_pad{{{"x", true, false, kFloat},
                                    {"pad", true, true, kInt},
                                    {"mode", false, true, kString},
                                    {"constant_val", false, true, kFloat}},
                                   infer_pad};
const OpSignature op_signature_depth_to_space{{{"x", true, false, kFloat}, {"block_size", true, true, kInt}},
                                              infer_depth_to_space};
const OpSignature op_signature_space_to_depth{{{"x", true, false, kFloat}, {"block_size", true, true, kInt}},
                                              infer_space_to_depth};
const OpSignature op_signature_pixel_shuffle{{{"x", true, false, kFloat}, {"upscale_factor", true, true, kInt}},
                                             infer_pixel_shuffle};

}  // namespace vorn::neural_engine::frontend
