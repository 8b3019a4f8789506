// The evaluators behind constant folding, one per ONNX op type.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "onnx/onnx_pb.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {

// Inputs in node order (null where absent or unknown), plus the static shape
// of each input (empty vector with has_shape false when unknown).
struct FoldInputs {
  std::vector<const Tensor*> values;
  std::vector<const std::vector<int64_t>*> shapes;
};

using FoldFn = std::function<std::vector<Tensor>(const onnx::NodeProto&, const FoldInputs&)>;

// Null for an op type that is never folded. `needs_values` false means the
// op folds from its inputs' shapes alone (Shape, Size).
struct FoldEntry {
  FoldFn fn;
  bool needs_values = true;
};
const FoldEntry* find_fold(const std::string& op_type);

// Thrown by an evaluator whose result would hold more than kLargestFolded
// elements: such a value (a big Expand or ConstantOfShape) is computed by the
// program instead of stored, and is never built here.
struct TooLargeToFold {};
inline constexpr int64_t kLargestFolded = int64_t(1) << 24;

}  // namespace vorn::onnx_import
