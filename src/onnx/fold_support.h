// What the constant-folding evaluators share: input access, axes,
// broadcasting and the size guard.
#pragma once

#include <functional>
#include <vector>

#include "onnx/fold_kernels.h"

namespace vorn::onnx_import::fold {

using onnx::NodeProto;
using Dims = std::vector<int64_t>;

const Tensor& need(const FoldInputs& in, size_t i, const NodeProto& node);
const Tensor* optional(const FoldInputs& in, size_t i);
std::vector<int64_t> as_ints(const Tensor& t);
Tensor int_tensor(const Dims& dims, std::vector<double> values);
int64_t norm_axis(int64_t axis, size_t rank, const NodeProto& node);
// The element count of a result about to be built; throws TooLargeToFold past the limit.
int64_t result_count(const Dims& dims, const NodeProto& node);
Dims strides_of(const Dims& dims);
// `fn` over the inputs broadcast together, each result cast to `out_type`.
Tensor broadcast_map(const std::vector<const Tensor*>& ins, int32_t out_type, const NodeProto& node,
                     const std::function<double(const std::vector<double>&)>& fn);

// fold_movement.cpp
std::vector<Tensor> fold_reshape(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_unsqueeze(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_squeeze(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_flatten(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_concat(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_gather(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_slice(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_transpose(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_range(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_constant_of_shape(const NodeProto& node, const FoldInputs& in);
std::vector<Tensor> fold_expand(const NodeProto& node, const FoldInputs& in);

}  // namespace vorn::onnx_import::fold
