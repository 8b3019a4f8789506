// Opset 18 models, which ONNX's library here (it knows opsets up to 17) can
// neither check nor infer, rewritten into their opset 17 form where the two
// mean the same: Reduce* axes given as a constant input become the attribute,
// Split's num_outputs becomes the equal split opset 17 makes of its outputs,
// Resize's new attributes at their defaults are dropped, and GroupNormalization
// becomes InstanceNormalization over the grouped input. Anything else of
// opset 18 is refused, naming the node.
#pragma once

#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {

void rewrite_opset18_as_17(onnx::ModelProto& model);

}  // namespace vorn::onnx_import
