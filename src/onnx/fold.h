// Constant folding: every node whose inputs are all known (initialisers,
// Constant nodes, folded values, and the static shapes Shape and Size read)
// is evaluated at import, in double precision, and leaves the graph.
#pragma once

#include <map>
#include <string>

#include "onnx/onnx_pb.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {

using ConstantTable = std::map<std::string, Tensor>;

// Folds what it can, in graph order; folded values join `constants` and the
// graph's initialisers. Returns whether anything was folded.
bool fold_constants(onnx::ModelProto& model, ConstantTable& constants);

// Static shapes of the graph's values after shape inference (inputs,
// value_info, outputs); a value whose shape is not fully known is absent.
std::map<std::string, std::vector<int64_t>> static_shapes(const onnx::GraphProto& graph);

}  // namespace vorn::onnx_import
