// Values of rank 6 and 7 (MIL stops at 5) where no op needs their dimensions
// apart: elementwise and broadcasting ops, reshapes and transposes work on
// adjacent dimensions merged, so the graph is rewritten to compute on merged
// views and every value of a higher rank is held, also at the program's
// boundary, with its leading dimensions merged down to rank 5.
#pragma once

#include <map>
#include <string>

#include "onnx/emit_context.h"
#include "onnx/fold.h"
#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {

// `shapes` are every value's static shapes (constants included). When every
// node that touches a value of rank above 5 is one of the ops above, rewrites
// the graph, adds the merged views' shapes and constants and gives each such
// value its rank-5 form in `shapes`; otherwise leaves all untouched (the rank
// check then names the value). Returns whether it rewrote.
bool collapse_high_ranks(onnx::GraphProto& graph, std::map<std::string, ValueShape>& shapes,
                         ConstantTable& constants);

// The rank-5 form of `dims`: the leading dimensions merged into the first
// (dims of rank 5 or less unchanged).
Dims held_dims(const Dims& dims);

}  // namespace vorn::onnx_import
