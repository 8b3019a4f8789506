/*
 * Implements the helpers shared by the op handlers: axis normalisation that reports bad values
 * through the context, and reading axes from either an input or an attribute. It also covers
 * broadcasting by reshape then tile, inline scalar constants, element counts and MIL tuple text.
 */
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

int64_t normalise_axis(EmitContext& c, int64_t axis, size_t rank, const std::string& what) {
  const int64_t r = int64_t(rank);
  if (axis < -r || axis >= r) c.bad_attribute(what, std::to_string(axis) + " (rank " + std::to_string(rank) + ")");
  // For example, axis -1 at rank 4 becomes 3.
  return axis < 0 ? axis + r : axis;
}

std::vector<int64_t> normalise_axes(EmitContext& c, const std::vector<int64_t>& axes, size_t rank) {
  std::vector<int64_t> out;
  for (int64_t a : axes) out.push_back(normalise_axis(c, a, rank, "axes"));
  return out;
}

std::vector<int64_t> axes_from(EmitContext& c, size_t input, bool* present) {
  if (c.has_input(input)) {
    if (present) *present = true;
    return c.constant_ints(input, "axes");
  }
  // With no input, present reports only whether the attribute exists, so an empty attribute can be
  // told apart from none.
  if (present) *present = has_attribute(c.node(), "axes");
  return attr_ints(c.node(), "axes");
}

MilValue broadcast_to(EmitContext& c, const MilValue& v, const Dims& dims) {
  if (v.dims == dims) return v;
  MilValue x = v;
  if (x.dims.size() < dims.size()) {
    Dims padded(dims.size() - x.dims.size(), 1);
    padded.insert(padded.end(), x.dims.begin(), x.dims.end());
    x = c.temp("reshape", x.type, padded, {{"shape", L::ints_literal(padded)}, {"x", x.name}});
  }
  std::vector<int64_t> reps;
  // Axes whose sizes already match repeat once, and every other axis is repeated up to the target.
  // For example, [3] to [2, 3] reshapes to [1, 3], then tiles by [2, 1].
  for (size_t i = 0; i < dims.size(); ++i) reps.push_back(x.dims[i] == dims[i] ? 1 : dims[i]);
  return c.temp("tile", x.type, dims, {{"reps", L::ints_literal(reps)}, {"x", x.name}});
}

MilValue scalar(EmitContext& c, MilType type, double value) {
  // int32 and boolean each get their own element code, and every other type shares one.
  return c.make_constant(Tensor{type == MilType::int32 ? 7 : type == MilType::boolean ? 9 : 1, {}, {value}}, type,
                         "const");
}

int64_t count_of(const Dims& dims) {
  int64_t n = 1;
  // Empty dims give 1, the count of a scalar.
  for (int64_t d : dims) n *= d;
  return n;
}

std::string tuple_of(const std::vector<MilValue>& values) {
  std::string s = "(";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + values[i].name;
  return s + ")";
}

}  // namespace vorn::onnx_import
