// cumsum, band_part, one_hot, fill and pixel_unshuffle.
#include <cstring>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Formats an integer for the diagnostic messages below.
std::string str(int64_t v) { return std::to_string(v); }

// cumsum keeps x's type unchanged and only validates and normalises axis; exclusive and reverse
// are defaulted to false but not otherwise checked here.
void infer_cumsum(OpContext& c) {
  c.default_ints("axis", {0}, true);
  c.default_bools("exclusive", {false}, true);
  c.default_bools("reverse", {false}, true);
  int64_t r = int64_t(c.rank("x")), axis = c.int_scalar("axis");
  if (r == 0) c.fail("x", "must have rank 1 or more");
  // The only negative axis accepted is -1. For rank 3, axes -1 through 2 pass and -2 fails.
  if (axis < -1 || axis >= r) c.fail("axis", "axis " + str(axis) + " is outside -1.." + str(r - 1));
  // Rebinds axis as a non-negative index, so -1 on a rank-3 x becomes 2.
  c.set_ints("axis", {axis < 0 ? axis + r : axis}, true);
  c.set_result(c.type("x"));
}

// band_part needs x of rank 2 up to kMaxRank. lower and upper default to -1 and must be scalars.
// The result type is x's.
void infer_band_part(OpContext& c) {
  c.require_rank("x", 2, kMaxRank);
  c.default_ints("lower", {-1}, true);
  c.default_ints("upper", {-1}, true);
  c.require_scalar("lower");
  c.require_scalar("upper");
  c.set_result(c.type("x"));
}

void infer_one_hot(OpContext& c) {
  c.default_ints("axis", {-1}, true);
  c.default_ints("on_value", {1}, true);
  c.default_ints("off_value", {0}, true);
  // The check runs after the defaults are filled, so omitted on_value and off_value are compared
  // too; the result dtype is taken from on_value.
  c.require_same_dtype("off_value", "on_value");
  c.require_scalar("on_value");
  c.require_scalar("off_value");
  int64_t depth = c.int_scalar("one_hot_vector_size");
  if (depth < 1) c.fail("one_hot_vector_size", "must be at least 1, not " + str(depth));
  std::vector<int64_t> out = c.type("indices").shape;
  int64_t r = int64_t(out.size()), axis = c.int_scalar("axis");
  // The result has one more axis than indices, so axes -(r+1) through r are valid. For indices
  // [4,3] (r 2), axis -1 becomes 2 and the result is [4,3,depth].
  if (axis < -(r + 1) || axis > r) c.fail("axis", "axis " + str(axis) + " is out of range for rank " + str(r + 1));
  if (axis < 0) axis += r + 1;
  c.set_ints("axis", {axis}, true);
  out.insert(out.begin() + axis, depth);
  // This check comes after the insert, so indices already at kMaxRank are rejected here.
  if (out.size() > kMaxRank) c.fail("the result rank " + str(int64_t(out.size())) + " is above 5");
  c.set_result({c.type("on_value").dtype, out});
}

// fill has only constant inputs: it is folded into the constant it makes.
void infer_fill(OpContext& c) {
  // An absent value becomes an fp32 scalar 0.
  c.default_filled("value", {DType::fp32, {}}, 0.0);
  c.require_scalar("value");
  if (c.rank("shape") != 1) c.fail("shape", "must be a 1-D list of sizes");
  std::vector<int64_t> shape = c.ints("shape");
  // Rejects ranks above kMaxRank and any shape for which checked_element_count reports a negative
  // count.
  if (shape.size() > kMaxRank || checked_element_count(shape) < 0) {
    c.fail("shape", shape_text(shape) + " is not a shape of rank 5 or less with positive sizes");
  }
  const Value& value = c.value("value");
  TensorType type{value.type.dtype, shape};
  // The total byte size (element count times dtype width) is checked against the constant budget
  // before the buffer is allocated.
  c.require_constant_room(uint64_t(checked_element_count(shape)) * dtype_size(type.dtype));
  std::vector<uint8_t> data(size_t(checked_element_count(shape)) * dtype_size(type.dtype));
  // Each step copies value.data.size() bytes. For example, shape [2,3] with a 4-byte dtype is a
  // 24-byte buffer filled by six copies.
  for (size_t i = 0; i < data.size(); i += value.data.size()) std::memcpy(&data[i], value.data.data(), value.data.size());
  c.set_result(type);
  c.set_folded({data});
}

void infer_pixel_unshuffle(OpContext& c) {
  c.require_rank("x", 4, 4);
  c.require_scalar("downscale_factor");
  // The factor is read with constant_ints, and the signature admits uint32 as well as the int
  // types.
  int64_t f = constant_ints(c.value("downscale_factor"))[0];
  std::vector<int64_t> x = c.type("x").shape;
  if (f < 1 || x[2] % f != 0 || x[3] % f != 0) {
    c.fail("downscale_factor", str(f) + " does not divide the spatial sizes " + str(x[2]) + " and " + str(x[3]));
  }
  // x [1,3,8,6] with f 2 gives [1,12,4,3]: channels grow by f*f while height and width shrink by
  // f.
  c.set_result({c.type("x").dtype, {x[0], x[1] * f * f, x[2] / f, x[3] / f}});
}

}  // namespace

const OpSignature op_signature_cumsum{{{"x", true, false, kNumeric},
                                       {"axis", false, true, kInt},
                                       {"exclusive", false, true, kBool},
                                       {"reverse", false, true, kBool}},
                                      infer_cumsum};
const OpSignature op_signature_band_part{
    {{"x", true, false, kTensorTypes}, {"lower", false, true, kInt}, {"upper", false, true, kInt}}, infer_band_part};
const OpSignature op_signature_one_hot{{{"indices", true, false, kInt},
                                        {"one_hot_vector_size", true, true, kInt},
                                        {"axis", false, true, kInt},
                                        {"on_value", false, true, kNumeric | kBool},
                                        {"off_value", false, true, kNumeric | kBool}},
                                       infer_one_hot};
// shape is an int list and value may be numeric or bool; infer_fill rejects a shape that is not
// 1-D.
const OpSignature op_signature_fill{{{"shape", true, true, kInt}, {"value", false, true, kNumeric | kBool}}, infer_fill};
const OpSignature op_signature_pixel_unshuffle{
    {{"x", true, false, kFloat}, {"downscale_factor", true, true, kInt | dtype_bit(DType::uint32)}},
    infer_pixel_unshuffle};

}  // namespace vorn::neural_engine::frontend
