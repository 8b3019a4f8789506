/*
 * Helpers shared by the constant-folding evaluators: checked access to node inputs, clamped
 * conversion of stored values to int64, axis normalisation, row-major strides, a size guard and an
 * elementwise map over broadcast inputs. broadcast_map ties the others together: broadcast_dims
 * finds the output shape, result_count bounds its size, strides_of gives the output strides, and
 * broadcast_index maps each flat output position back into every input. Values are held as doubles
 * whatever the element type, and each mapped result goes through cast_value for the output type.
 */
#include "onnx/fold_support.h"

#include <algorithm>
#include <stdexcept>

#include "onnx/attributes.h"

namespace vorn::onnx_import::fold {
namespace {

using onnx::TensorProto;

// Shapes are right-aligned by rank. An output dimension of 1 takes the next shape's value, and any
// other mismatch that is not 1 throws. Example: [3,1] then [4] starts from out [1,1], becomes
// [3,1], and the 4 lands on the last slot to give [3,4].
Dims broadcast_dims(const std::vector<const Dims*>& all, const NodeProto& node) {
  size_t rank = 0;
  for (const Dims* d : all) rank = std::max(rank, d->size());
  Dims out(rank, 1);
  for (const Dims* d : all) {
    for (size_t i = 0; i < d->size(); ++i) {
      int64_t& o = out[rank - d->size() + i];
      int64_t v = (*d)[i];
      if (o == 1) {
        o = v;
      } else if (v != 1 && v != o) {
        throw std::invalid_argument(describe_node(node) + ": shapes do not broadcast");
      }
    }
  }
  return out;
}

// Index into `t` for output position `flat` of a broadcast to `out`.
int64_t broadcast_index(const Tensor& t, const Dims& out, const Dims& out_strides, int64_t flat) {
  // Walks the input's dimensions from last to first and recovers each output coordinate from the
  // flat position, offset because the input is right-aligned. A size-1 dimension adds nothing, so
  // its single element repeats. Example: t [3,1], out [3,4], strides [4,1], flat 6 gives coord 2
  // on the skipped axis, then coord 1 with stride 1, so index 1.
  int64_t index = 0, stride = 1;
  const size_t offset = out.size() - t.dims.size();
  for (size_t i = t.dims.size(); i-- > 0;) {
    const int64_t coord = (flat / out_strides[i + offset]) % out[i + offset];
    if (t.dims[i] != 1) index += coord * stride;
    stride *= t.dims[i];
  }
  return index;
}

}  // namespace

const Tensor& need(const FoldInputs& in, size_t i, const NodeProto& node) {
  // An index past the end and a null slot are both reported as a missing input, naming the node.
  if (i >= in.values.size() || !in.values[i]) {
    throw std::invalid_argument(describe_node(node) + ": input " + std::to_string(i) + " is missing");
  }
  return *in.values[i];
}

// Unlike need, this never throws: past the end gives null, and an in-range null slot is returned
// as it is.
const Tensor* optional(const FoldInputs& in, size_t i) { return i < in.values.size() ? in.values[i] : nullptr; }

std::vector<int64_t> as_ints(const Tensor& t) {
  std::vector<int64_t> out;
  for (double v : t.values) {
    // Doubles beyond about ±9.2e18 are clamped to the int64 limits before conversion. Values in
    // range truncate toward zero, so 2.7 gives 2 and -2.7 gives -2.
    out.push_back(v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : int64_t(v));
  }
  return out;
}

Tensor int_tensor(const Dims& dims, std::vector<double> values) {
  return Tensor{TensorProto::INT64, dims, std::move(values)};
}

int64_t norm_axis(int64_t axis, size_t rank, const NodeProto& node) {
  const int64_t r = int64_t(rank);
  // Accepts [-rank, rank). For rank 0 the bound max(r,1) still admits axis 0. Example: axis -1
  // with rank 4 returns 3.
  if (axis < -r || axis >= std::max<int64_t>(r, 1)) {
    throw std::invalid_argument(describe_node(node) + ": axis " + std::to_string(axis) + " is out of range");
  }
  return axis < 0 ? axis + r : axis;
}

// The element count of a result about to be built.
int64_t result_count(const Dims& dims, const NodeProto& node) {
  const int64_t n = checked_numel(dims, describe_node(node));
  // TooLargeToFold is a separate exception type from the invalid_argument raised for malformed
  // nodes.
  if (n > kLargestFolded) throw TooLargeToFold{};
  return n;
}

Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  // Row-major strides: [2,3,4] gives [12,4,1], and an empty shape gives an empty vector.
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

Tensor broadcast_map(const std::vector<const Tensor*>& ins, int32_t out_type, const NodeProto& node,
                     const std::function<double(const std::vector<double>&)>& fn) {
  std::vector<const Dims*> dims;
  for (const Tensor* t : ins) dims.push_back(&t->dims);
  Tensor out{out_type, broadcast_dims(dims, node), {}};
  const int64_t n = result_count(out.dims, node);
  const Dims strides = strides_of(out.dims);
  out.values.resize(size_t(n));
  std::vector<double> args(ins.size());
  for (int64_t k = 0; k < n; ++k) {
    // args is reused for every output position, and each input reads its own broadcast element.
    for (size_t j = 0; j < ins.size(); ++j) args[j] = ins[j]->values[size_t(broadcast_index(*ins[j], out.dims, strides, k))];
    out.values[size_t(k)] = cast_value(fn(args), out_type);
  }
  return out;
}

}  // namespace vorn::onnx_import::fold
