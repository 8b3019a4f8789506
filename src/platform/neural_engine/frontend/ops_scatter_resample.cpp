// scatter, scatter_along_axis, scatter_nd, upsample_bilinear and resize_bilinear.

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Shortens the std::to_string calls in the messages below.
std::string str(int64_t v) { return std::to_string(v); }

// Runs first in each scatter inference. It fills the defaults before they are read, accepts only
// the seven listed combine modes with "add" as the default, and requires updates to have data's
// dtype.
void scatter_common(OpContext& c) {
  c.default_string("mode", "add");
  c.default_bools("validate_indices", {false}, true);
  const std::string& mode = c.text("mode");
  if (mode != "update" && mode != "add" && mode != "sub" && mode != "mul" && mode != "div" && mode != "max" &&
      mode != "min") {
    c.fail("mode", "unknown mode " + quoted(mode) +
                       " (expected \"update\", \"add\", \"sub\", \"mul\", \"div\", \"max\" or \"min\")");
  }
  c.require_same_dtype("updates", "data");
}

// Fails unless updates has exactly the shape `want`, then sets the result to data's type, since
// scatter never changes data's shape or dtype.
void require_updates(OpContext& c, const std::vector<int64_t>& want) {
  if (c.type("updates").shape != want) {
    c.fail("updates", "has shape " + shape_text(c.type("updates").shape) + ", expected " + shape_text(want));
  }
  c.set_result(c.type("data"));
}

// The updates shape is data's shape with the axis dimension replaced by the whole shape of
// indices. For example, data [4,5,6] with axis 1 and indices [2,3] needs updates [4,2,3,6].
void infer_scatter(OpContext& c) {
  scatter_common(c);
  c.default_ints("axis", {0}, true);
  const std::vector<int64_t> d = c.type("data").shape, i = c.type("indices").shape;
  int64_t axis = c.axis("axis", c.int_scalar("axis"), d.size());
  c.set_ints("axis", {axis}, true);
  // The axis has been normalised to 0..rank-1 just above, so these iterator offsets stay inside d.
  std::vector<int64_t> want(d.begin(), d.begin() + axis);
  want.insert(want.end(), i.begin(), i.end());
  want.insert(want.end(), d.begin() + axis + 1, d.end());
  require_updates(c, want);
}

// indices must have data's rank and match data on every axis except `axis`, where its size is
// free; updates must then have indices' shape. For example, data [4,5,6] with axis 1 accepts
// indices [4,9,6] and needs updates [4,9,6].
void infer_scatter_along_axis(OpContext& c) {
  scatter_common(c);
  c.default_ints("axis", {0}, true);
  const std::vector<int64_t> d = c.type("data").shape, i = c.type("indices").shape;
  int64_t axis = c.axis("axis", c.int_scalar("axis"), d.size());
  c.set_ints("axis", {axis}, true);
  bool fits = i.size() == d.size();
  // Once fits turns false the loop stops, so the first mismatch decides.
  for (size_t k = 0; fits && k < d.size(); ++k) fits = int64_t(k) == axis || i[k] == d[k];
  if (!fits) c.fail("indices", shape_text(i) + " differs from data " + shape_text(d) + " off axis " + str(axis));
  require_updates(c, i);
}

// The last dimension of indices is the index depth k. updates needs the leading dimensions of
// indices followed by the dimensions of data after the first k. For example, data [4,5,6] with
// indices [10,2] needs [10,6]. Scalar indices, or a depth larger than data's rank, is rejected.
void infer_scatter_nd(OpContext& c) {
  scatter_common(c);
  const std::vector<int64_t> d = c.type("data").shape, i = c.type("indices").shape;
  if (i.empty() || i.back() > int64_t(d.size())) c.fail("indices", "index depth does not fit data " + shape_text(d));
  std::vector<int64_t> want(i.begin(), i.end() - 1);
  want.insert(want.end(), d.begin() + i.back(), d.end());
  require_updates(c, want);
}

// half_pixel_centers defaults to the opposite of align_corners, so the defaults are align true
// with half false. Setting both to true is rejected. The output shape comes from upsampled_shape.
void infer_upsample_bilinear(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  c.default_bools("align_corners", {true}, true);
  // align_corners must be defaulted first, because its value chooses this default.
  c.default_bools("half_pixel_centers", {!c.boolean("align_corners")}, true);
  if (c.boolean("align_corners") && c.boolean("half_pixel_centers")) {
    c.fail("half_pixel_centers", "cannot be true together with align_corners");
  }
  c.set_result({c.type("x").dtype, upsampled_shape(c)});
}

// Keeps every dimension except the last two, which become the target height and width. For
// example, x [1,3,8,8] with targets 4 and 6 gives [1,3,4,6].
void infer_resize_bilinear(OpContext& c) {
  c.require_rank("x", 3, kMaxRank);
  c.default_ints("target_size_height", {1}, true);
  c.default_ints("target_size_width", {1}, true);
  c.default_string("sampling_mode", "DEFAULT");
  const std::string& mode = c.text("sampling_mode");
  if (mode != "STRICT_ALIGN_CORNERS" && mode != "ALIGN_CORNERS" && mode != "DEFAULT" && mode != "OFFSET_CORNERS" &&
      mode != "UNALIGN_CORNERS") {
    c.fail("sampling_mode", "unknown mode " + quoted(mode));
  }
  std::vector<int64_t> out = c.type("x").shape;
  // require_rank ensures at least rank 3, so r-2 and r-1 are valid indices.
  size_t r = out.size();
  out[r - 2] = c.int_scalar("target_size_height");
  out[r - 1] = c.int_scalar("target_size_width");
  // The default of 1 passes this check; a target of zero or less fails even if only one side is
  // bad.
  if (out[r - 2] < 1 || out[r - 1] < 1) c.fail("the target size must be positive");
  c.set_result({c.type("x").dtype, out});
}

// The position of "axis" at index 3 matters, because without_axis erases by position.
const std::vector<ParamSignature> kScatterParams = {{"data", true, false, kNumeric},
                                                    {"indices", true, false, kIndex},
                                                    {"updates", true, false, kNumeric},
                                                    {"axis", false, true, kInt},
                                                    {"mode", false, true, kString},
                                                    {"validate_indices", false, true, kBool}};
// Copies kScatterParams with the entry at index 3, "axis", removed; it serves scatter_nd, which
// takes no axis.
std::vector<ParamSignature> without_axis() {
  std::vector<ParamSignature> p = kScatterParams;
  p.erase(p.begin() + 3);
  return p;
}

}  // namespace

const OpSignature op_signature_scatter{kScatterParams, infer_scatter};
const OpSignature op_signature_scatter_along_axis{kScatterParams, infer_scatter_along_axis};
const OpSignature op_signature_scatter_nd{without_axis(), infer_scatter_nd};
const OpSignature op_signature_upsample_bilinear{{{"x", true, false, kFloat},
                                                  {"scale_factor_height", false, true, kNumeric},
                                                  {"scale_factor_width", false, true, kNumeric},
                                                  {"align_corners", false, true, kBool},
                                                  {"half_pixel_centers", false, true, kBool}},
                                                 infer_upsample_bilinear};
const OpSignature op_signature_resize_bilinear{{{"x", true, false, kFloat},
                                                {"target_size_height", false, true, kInt},
                                                {"target_size_width", false, true, kInt},
                                                {"sampling_mode", false, true, kString}},
                                               infer_resize_bilinear};

}  // namespace vorn::neural_engine::frontend
