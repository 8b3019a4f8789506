// Data movement: reshape, transpose, concat and slice_by_index.
#include <algorithm>

#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Resolves the sizes in `shape`: 0 copies a size from x, a single -1 is inferred, and any other
// value must be at least 1. The total element count must equal x's.
void infer_reshape(OpContext& c) {
  if (c.rank("shape") != 1) c.fail("shape", "must be a 1-D list of sizes, not " + type_text(c.type("shape")));
  std::vector<int64_t> shape = c.ints("shape");
  const std::vector<int64_t> x = c.type("x").shape;
  if (shape.size() > kMaxRank) c.fail("shape", "gives rank " + std::to_string(shape.size()) + ", above 5");
  // A 0 copies a dimension of x: from iOS17 on matched from the right, before by index.
  bool right_aligned = c.opset() >= 17;
  // Before right alignment a 0 copies x[i] by position, so it needs shape and x to have the same
  // rank.
  if (!right_aligned && std::count(shape.begin(), shape.end(), 0) > 0 && shape.size() != x.size()) {
    c.fail("shape", "with a 0 entry must have the rank of x (" + std::to_string(x.size()) + ")");
  }
  int unknown = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) {
      if (right_aligned) {
        // For example, x [2,3,4] with shape {0,-1}: at i=0 from_end is 2, giving x[1]=3. The count
        // is 24 and the known product is 3, so -1 becomes 8, giving [3,8]. A 0 placed before all
        // of x's axes becomes 1.
        size_t from_end = shape.size() - i;
        shape[i] = from_end <= x.size() ? x[x.size() - from_end] : 1;
      } else {
        shape[i] = x[i];
      }
    } else if (shape[i] == -1) {
      // Only one -1 is allowed, since a single leftover count cannot be split between two
      // unknowns.
      if (unknown >= 0) c.fail("shape", "has more than one -1");
      unknown = int(i);
    } else if (shape[i] < -1) {
      c.fail("shape", "has the invalid size " + std::to_string(shape[i]));
    }
  }
  int64_t count = c.type("x").element_count();
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (int(i) == unknown) continue;
    // Comparing against kMaxElements / known before multiplying keeps the running product at or
    // below kMaxElements.
    if (shape[i] > kMaxElements / known) {
      // The message quotes the shape as written, read again through c.ints, not the rewritten copy
      // with 0s replaced.
      c.fail("shape", shape_text(c.ints("shape")) + " holds more elements than x " + shape_text(x));
    }
    known *= shape[i];
  }
  if (unknown >= 0) {
    // If the known sizes multiply to 0, or do not divide the count, the -1 cannot be resolved, so
    // this fails instead of dividing.
    if (known == 0 || count % known != 0) {
      c.fail("shape", shape_text(c.ints("shape")) + " cannot hold the " + std::to_string(count) +
                          " elements of x " + shape_text(x));
    }
    shape[size_t(unknown)] = count / known;
  } else if (known != count) {
    c.fail("shape", shape_text(c.ints("shape")) + " holds a different number of elements than x " + shape_text(x) +
                        " (" + std::to_string(count) + ")");
  }
  c.set_result({c.type("x").dtype, shape});
}

// perm must have exactly rank entries, each an axis used once, so it is a true permutation; output
// dimension k is x's size on axis perm[k]. For example, x [2,3,4] with perm {2,0,1} gives [4,2,3].
void infer_transpose(OpContext& c) {
  size_t rank = c.rank("x");
  c.require_vector("perm", rank);
  std::vector<int64_t> perm = c.ints("perm");
  std::vector<bool> seen(rank, false);
  std::vector<int64_t> out, normalized;
  for (int64_t p : perm) {
    int64_t axis = c.axis("perm", p, rank);
    if (seen[size_t(axis)]) c.fail("perm", shape_text(c.ints("perm")) + " is not a permutation");
    seen[size_t(axis)] = true;
    normalized.push_back(axis);
    out.push_back(c.type("x").shape[size_t(axis)]);
  }
  // Stores the normalised permutation so that negative entries do not reach later stages.
  c.set_ints("perm", normalized);
  c.set_result({c.type("x").dtype, out});
}

// Every value must share the first value's dtype and rank and match it on every axis except
// `axis`, where the sizes are added. For example, [2,3] and [2,5] on axis 1 give [2,8]. With
// interleave every shape must be fully equal, so [2,3] twice gives [2,6].
void infer_concat(OpContext& c) {
  c.default_bools("interleave", {false}, true);
  std::vector<Value> values = c.tuple("values");
  const TensorType first = values[0].type;
  size_t rank = first.shape.size();
  if (rank == 0) c.fail("values", "cannot concatenate scalars");
  int64_t axis = c.axis("axis", c.int_scalar("axis"), rank);
  c.set_ints("axis", {axis}, true);
  bool interleave = c.boolean("interleave");
  std::vector<int64_t> out = first.shape;
  // Starts the axis at 0 so the loop adds every value's size, the first one included.
  out[size_t(axis)] = 0;
  for (const Value& v : values) {
    const TensorType& t = v.type;
    if (t.dtype != first.dtype) {
      c.fail("values", "'" + v.name + "' has dtype " + dtype_name(t.dtype) + ", '" + values[0].name + "' has " +
                           dtype_name(first.dtype));
    }
    bool compatible = t.shape.size() == rank;
    for (size_t i = 0; compatible && i < rank; ++i) {
      if (int64_t(i) != axis || interleave) compatible = t.shape[i] == first.shape[i];
    }
    if (!compatible) {
      c.fail("values", "'" + v.name + "' " + shape_text(t.shape) + " does not fit '" + values[0].name + "' " +
                           shape_text(first.shape) + (interleave ? " (interleave needs equal shapes)" : "") +
                           " along axis " + std::to_string(axis));
    }
    out[size_t(axis)] += t.shape[size_t(axis)];
  }
  // A negative count from checked_element_count is treated as too large.
  if (checked_element_count(out) < 0) c.fail("the result " + shape_text(out) + " is too large");
  c.set_result({first.dtype, out});
}

// NumPy's slice(begin, end, stride).indices(size), then the length.
int64_t slice_length(int64_t size, int64_t begin, int64_t end, int64_t stride, bool begin_none, bool end_none) {
  if (stride > 0) {
    begin = begin_none ? 0 : begin < 0 ? std::max<int64_t>(begin + size, 0) : std::min(begin, size);
    end = end_none ? size : end < 0 ? std::max<int64_t>(end + size, 0) : std::min(end, size);
    return end > begin ? (end - begin + stride - 1) / stride : 0;
  }
  // With a negative stride the bounds are clamped to -1..size-1, because the end is exclusive and
  // -1 here means past the front.
  begin = begin_none ? size - 1 : begin < 0 ? std::max<int64_t>(begin + size, -1) : std::min(begin, size - 1);
  end = end_none ? -1 : end < 0 ? std::max<int64_t>(end + size, -1) : std::min(end, size - 1);
  return begin > end ? (begin - end - stride - 1) / -stride : 0;
}

// Axes marked in squeeze_mask are dropped from the output but must select one valid index. Every
// other axis contributes its slice length, and an empty slice is rejected.
void infer_slice_by_index(OpContext& c) {
  size_t rank = c.rank("x");
  c.require_rank("x", 1, kMaxRank);
  // Defaults are filled before the length checks, so only begin and end must be supplied: stride
  // is all 1s and every mask all false.
  c.default_ints("stride", std::vector<int64_t>(rank, 1));
  for (const char* mask : {"begin_mask", "end_mask", "squeeze_mask"}) {
    c.default_bools(mask, std::vector<bool>(rank, false));
  }
  for (const char* p : {"begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"}) {
    c.require_vector(p, rank);
  }
  std::vector<int64_t> begin = c.ints("begin"), end = c.ints("end"), stride = c.ints("stride");
  std::vector<bool> begin_mask = c.bools("begin_mask"), end_mask = c.bools("end_mask");
  std::vector<bool> squeeze = c.bools("squeeze_mask");
  const std::vector<int64_t> x = c.type("x").shape;
  std::vector<int64_t> out;
  for (size_t i = 0; i < rank; ++i) {
    // A zero stride is rejected before slice_length, which divides by the stride.
    if (stride[i] == 0) c.fail("stride", "is 0 for axis " + std::to_string(i));
    if (squeeze[i]) {
      // With begin_mask set, the squeezed index is the first element in the stride's direction, 0
      // or size-1; a negative begin counts from the end. For example, size 5 with begin -1 gives
      // 4.
      int64_t index = begin_mask[i] ? (stride[i] > 0 ? 0 : x[i] - 1) : begin[i] < 0 ? begin[i] + x[i] : begin[i];
      if (index < 0 || index >= x[i]) {
        c.fail("begin", "index " + std::to_string(begin[i]) + " squeezed from axis " + std::to_string(i) +
                            " is outside its size " + std::to_string(x[i]));
      }
      continue;
    }
    int64_t length = slice_length(x[i], begin[i], end[i], stride[i], begin_mask[i], end_mask[i]);
    if (length == 0) {
      c.fail("the slice of axis " + std::to_string(i) + " (begin " + std::to_string(begin[i]) + ", end " +
             std::to_string(end[i]) + ", stride " + std::to_string(stride[i]) + ") of size " +
             std::to_string(x[i]) + " is empty");
    }
    out.push_back(length);
  }
  c.set_result({c.type("x").dtype, out});
}

}  // namespace

const OpSignature op_signature_reshape{{{"x", true, false, kTensorTypes}, {"shape", true, true, kInt}}, infer_reshape};

const OpSignature op_signature_transpose{{{"x", true, false, kTensorTypes}, {"perm", true, true, kInt}}, infer_transpose};

const OpSignature op_signature_concat{{{"values", true, false, kTensorTypes, true},
                             {"axis", true, true, kInt},
                             {"interleave", false, true, kBool}},
                            infer_concat};

// The graph fragments spell stride "strides"; both are accepted.
const OpSignature op_signature_slice_by_index{{{"x", true, false, kTensorTypes},
                                     {"begin", true, true, kInt},
                                     {"end", true, true, kInt},
                                     {"stride", false, true, kInt, false, "strides"},
                                     {"begin_mask", false, true, kBool},
                                     {"end_mask", false, true, kBool},
                                     {"squeeze_mask", false, true, kBool}},
                                    infer_slice_by_index};

}  // namespace vorn::neural_engine::frontend
