// Reading an ONNX model with ONNX's own library: parse, external data, the
// model checker, the opset version converter, fixed input shapes and shape
// inference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "onnx/onnx_pb.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {

// Sizes for what the file leaves open: a symbolic dimension by its name, or
// a whole input shape by the input's name.
struct ShapeBindings {
  std::map<std::string, int64_t> dims;
  std::map<std::string, std::vector<int64_t>> inputs;
};

inline constexpr int kOldestOpset = 11;   // older models are converted first
inline constexpr int kConvertTo = 13;     // what they are converted to
inline constexpr int kNewestOpset = 18;

// Parses `bytes` and returns the checked model at its default-domain opset,
// every graph input given a static shape, external data loaded from
// `folder` (empty when the model came as bytes); `initialisers` receives the
// decoded initialisers.
onnx::ModelProto load_model(const std::string& bytes, const std::string& folder, const ShapeBindings& shapes,
                            std::map<std::string, Tensor>& initialisers);

// The default-domain ("" or "ai.onnx") opset the model imports.
int default_opset(const onnx::ModelProto& model);

// Runs ONNX's shape inference over the graph (strict, with data propagation).
void infer_shapes(onnx::ModelProto& model);

}  // namespace vorn::onnx_import
