// gather, gather_along_axis and gather_nd. Constant indices are checked here:
// one outside [-D, D) is refused (a negative one counts from the end, as the
// executor reads it).
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

// `size_of(i)` gives the dimension the i-th index selects in.
template <class SizeOf>
void check_constant_indices(OpContext& c, SizeOf size_of) {
  // Only constant indices can be checked; a runtime indices tensor passes unchecked.
  if (!c.is_constant("indices")) return;
  std::vector<int64_t> indices = constant_ints(c.value("indices"));
  for (size_t i = 0; i < indices.size(); ++i) {
    // The bound is taken per position because gather_nd's index tuples address several axes of x.
    int64_t size = size_of(i);
    // The accepted range is [-size, size). For size 5, -5 and 4 pass, while -6 and 5 fail.
    if (indices[i] < -size || indices[i] >= size) {
      c.fail("indices", "index " + str(indices[i]) + " at position " + str(int64_t(i)) +
                            " is outside a dimension of size " + str(size));
    }
  }
}

void infer_gather(OpContext& c) {
  c.default_ints("axis", {0}, true);
  c.default_ints("batch_dims", {0}, true);
  c.default_bools("validate_indices", {false}, true);
  const std::vector<int64_t> x = c.type("x").shape, idx = c.type("indices").shape;
  if (x.empty()) c.fail("x", "cannot gather from a scalar");
  int64_t axis = c.axis("axis", c.int_scalar("axis"), x.size());
  int64_t b = c.int_scalar("batch_dims");
  // The batch axes come first in both tensors. So batch_dims must leave x at least one axis, fit
  // within indices' rank, and not exceed the gathered axis.
  if (b < 0 || b >= int64_t(x.size()) || b > int64_t(idx.size()) || axis < b) {
    c.fail("batch_dims", str(b) + " does not fit x " + shape_text(x) + ", indices " + shape_text(idx) +
                             " and axis " + str(axis));
  }
  for (int64_t d = 0; d < b; ++d) {
    if (x[size_t(d)] != idx[size_t(d)]) c.fail("batch_dims", "x and indices differ in batch axis " + str(d));
  }
  c.set_ints("axis", {axis}, true);
  check_constant_indices(c, [&](size_t) { return x[size_t(axis)]; });
  // The result is x's axes before axis, then indices' axes past the batch ones, then x's axes
  // after axis. Example: x [2,5,3], indices [2,4] and axis 1 give [2,2,4,3] with batch_dims 0, or
  // [2,4,3] with batch_dims 1.
  std::vector<int64_t> out(x.begin(), x.begin() + axis);
  out.insert(out.end(), idx.begin() + b, idx.end());
  out.insert(out.end(), x.begin() + axis + 1, x.end());
  if (out.size() > kMaxRank) c.fail("the result rank " + str(int64_t(out.size())) + " is above 5");
  c.set_result({c.type("x").dtype, out});
}

void infer_gather_along_axis(OpContext& c) {
  c.default_ints("axis", {0}, true);
  c.default_bools("validate_indices", {false}, true);
  const std::vector<int64_t> x = c.type("x").shape, idx = c.type("indices").shape;
  int64_t axis = c.axis("axis", c.int_scalar("axis"), x.size());
  // indices must match x in every axis except the gathered one, which may be any size. The result
  // takes indices' shape.
  if (idx.size() != x.size()) c.fail("indices", "must have the rank of x " + shape_text(x));
  for (size_t d = 0; d < x.size(); ++d) {
    if (int64_t(d) != axis && idx[d] != x[d]) {
      c.fail("indices", shape_text(idx) + " differs from x " + shape_text(x) + " off axis " + str(axis));
    }
  }
  c.set_ints("axis", {axis}, true);
  check_constant_indices(c, [&](size_t) { return x[size_t(axis)]; });
  c.set_result({c.type("x").dtype, idx});
}

void infer_gather_nd(OpContext& c) {
  c.default_ints("batch_dims", {0}, true);
  c.default_bools("validate_indices", {false}, true);
  const std::vector<int64_t> x = c.type("x").shape, idx = c.type("indices").shape;
  if (idx.empty()) c.fail("indices", "must have rank 1 or more");
  int64_t b = c.int_scalar("batch_dims");
  // k, the last axis of indices, is the number of x's axes after the batch ones that each index
  // tuple addresses.
  int64_t k = idx.back();
  if (b < 0 || b >= int64_t(idx.size()) || b + k > int64_t(x.size())) {
    c.fail("indices", "index depth " + str(k) + " with batch_dims " + str(b) + " does not fit x " + shape_text(x));
  }
  for (int64_t d = 0; d < b; ++d) {
    if (x[size_t(d)] != idx[size_t(d)]) c.fail("batch_dims", "x and indices differ in batch axis " + str(d));
  }
  // Flat index i is component i % k of its tuple, so it is bounded by x's axis b + i % k. Example:
  // x [4,6] with b 0 and k 2 checks i = 3 against x[1] = 6.
  check_constant_indices(c, [&](size_t i) { return x[size_t(b) + i % size_t(k)]; });
  // The result is indices' shape without its last axis, followed by x's axes past those the tuples
  // address. Example: x [4,6,8] with indices [10,2] and b 0 gives [10,8].
  std::vector<int64_t> out(idx.begin(), idx.end() - 1);
  out.insert(out.end(), x.begin() + b + k, x.end());
  if (out.size() > kMaxRank) c.fail("the result rank " + str(int64_t(out.size())) + " is above 5");
  c.set_result({c.type("x").dtype, out});
}

}  // namespace

const OpSignature op_signature_gather{{{"x", true, false, kNumeric | kNarrowInt},
                                       {"indices", true, false, kIndex},
                                       {"axis", false, true, kInt},
                                       {"batch_dims", false, true, kInt},
                                       {"validate_indices", false, true, kBool}},
                                      infer_gather};
const OpSignature op_signature_gather_along_axis{{{"x", true, false, kNumeric | kNarrowInt},
                                                  {"indices", true, false, kIndex},
                                                  {"axis", false, true, kInt},
                                                  {"validate_indices", false, true, kBool}},
                                                 infer_gather_along_axis};
const OpSignature op_signature_gather_nd{{{"x", true, false, kNumeric | kNarrowInt},
                                          {"indices", true, false, kIndex},
                                          {"batch_dims", false, true, kInt},
                                          {"validate_indices", false, true, kBool}},
                                         infer_gather_nd};

}  // namespace vorn::neural_engine::frontend
