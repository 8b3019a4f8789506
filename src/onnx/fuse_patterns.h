// Patterns of PyTorch exports rewritten into single nodes before MIL is
// written: the LayerNormalization and Gelu spellings that older opsets expand
// into, MatMul-Softmax-MatMul attention (with its scale and mask), which
// becomes scaled_dot_product_attention, and MatMul-Add by constants (linear). A pattern is fused only when its
// intermediates have no other users.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "onnx/fold.h"
#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {

// The op type of a fused attention node; its inputs are Q, K^T, V and an
// optional mask, its attributes "scale" (what multiplies Q K^T) and "mask"
// (kMask* below).
inline constexpr const char* kFusedAttention = "vorn.ScaledDotProductAttention";
enum FusedMask : int64_t { kMaskNone = 0, kMaskAttendWhere = 1, kMaskAttendWhereNot = 2, kMaskAdded = 3 };

// The op type of a fused MatMul-then-Add by constants; its inputs are x, the
// [K, N] matrix and the [N] bias.
inline constexpr const char* kFusedLinear = "vorn.Linear";

// Rewrites every match in place; returns how many patterns were fused.
int fuse_patterns(onnx::GraphProto& graph, const ConstantTable& constants,
                  const std::map<std::string, std::vector<int64_t>>& shapes, int opset);

}  // namespace vorn::onnx_import
