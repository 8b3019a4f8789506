// The fused attention node (see fuse_patterns.h) as scaled_dot_product_attention.
#include <cmath>

#include "onnx/fuse_patterns.h"
#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {

void emit_fused_attention(EmitContext& c) {
  MilValue q = c.input(0), kt = c.input(1), v = c.input(2);
  // Input 1 holds K with its last two axes already swapped, so they are swapped back. For example,
  // at rank 4 the perm is [0, 1, 3, 2], and dims [a, b, c, d] become [a, b, d, c].
  const size_t rank = kt.dims.size();
  std::vector<int64_t> perm;
  for (size_t i = 0; i < rank; ++i) perm.push_back(int64_t(i));
  std::swap(perm[rank - 1], perm[rank - 2]);
  Dims kdims = kt.dims;
  std::swap(kdims[rank - 1], kdims[rank - 2]);
  MilValue k = c.temp("transpose", kt.type, kdims, {{"perm", L::ints_literal(perm)}, {"x", kt.name}});
  // The op divides by sqrt(E) itself; another scale goes onto Q.
  const double factor = attr_float(c.node(), "scale", 1.0f) * std::sqrt(double(q.dims.back()));
  if (std::fabs(factor - 1) > 1e-6) {
    q = c.temp("mul", q.type, q.dims, {{"x", q.name}, {"y", scalar(c, q.type, factor).name}});
  }
  Args args;
  const int64_t kind = attr_int(c.node(), "mask", kMaskNone);
  if (kind != kMaskNone) {
    MilValue mask = c.input(3);
    // This mask kind marks the positions to skip, so it is inverted before being passed as
    // attn_mask.
    if (kind == kMaskAttendWhereNot) mask = c.temp("logical_not", mask.type, mask.dims, {{"x", mask.name}});
    args.push_back({"attn_mask", mask.name});
  }
  args.push_back({"key", k.name});
  args.push_back({"query", q.name});
  args.push_back({"value", v.name});
  c.emit("scaled_dot_product_attention", args);
}

}  // namespace vorn::onnx_import
