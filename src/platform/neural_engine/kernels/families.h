// Kernel entries of the operation families, defined one family per file.
#pragma once

#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

// The definitions in gather_pad.cpp keep their entry in a function-local static built on the first
// call, so the reference they return stays valid afterwards.
const KernelEntry& conv_kernel();
const KernelEntry& matmul_kernel();
const KernelEntry& linear_kernel();
const KernelEntry& reduce_kernel();
const KernelEntry& softmax_kernel();
const KernelEntry& layer_norm_kernel();
const KernelEntry& transpose_kernel();
const KernelEntry& reshape_kernel();
const KernelEntry& concat_kernel();
const KernelEntry& slice_kernel();
const KernelEntry& view_kernel();
const KernelEntry& stack_kernel();
// One entry serves pad, upsample_nearest_neighbor and resize_nearest_neighbor through a per-axis
// source table.
const KernelEntry& remap_kernel();
const KernelEntry& norm_kernel();
const KernelEntry& pool_kernel();
const KernelEntry& attention_kernel();
const KernelEntry& index_kernel();
const KernelEntry& scan_kernel();
const KernelEntry& scatter_kernel();
const KernelEntry& bilinear_kernel();
const KernelEntry& conv_transpose_kernel();
const KernelEntry& einsum_kernel();
// One entry covers gather, gather_along_axis and gather_nd, and run_gather branches on the step's
// op.
const KernelEntry& gather_kernel();

}  // namespace vorn::neural_engine
