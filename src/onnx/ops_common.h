// Helpers the op handlers share: axes, broadcasting to a shape, literals.
#pragma once

#include <string>
#include <vector>

#include "onnx/emit_context.h"

namespace vorn::onnx_import {

using L = MilWriter;  // the literal builders, short for the handlers' argument lists

// An axis in [-rank, rank) made non-negative; refuses others naming the attribute.
int64_t normalise_axis(EmitContext& c, int64_t axis, size_t rank, const std::string& what = "axis");
std::vector<int64_t> normalise_axes(EmitContext& c, const std::vector<int64_t>& axes, size_t rank);

// Axes given as an attribute (older opsets) or as a constant input at `input`.
// `present` tells whether either was given.
std::vector<int64_t> axes_from(EmitContext& c, size_t input, bool* present = nullptr);

// `v` broadcast to `dims` (reshape to the rank, then tile); unchanged when it already has them.
MilValue broadcast_to(EmitContext& c, const MilValue& v, const Dims& dims);

// A scalar constant of `type` (written inline).
MilValue scalar(EmitContext& c, MilType type, double value);

// Element count of `dims`.
int64_t count_of(const Dims& dims);

// Tuple text "(a, b, c)" for MIL list arguments.
std::string tuple_of(const std::vector<MilValue>& values);

}  // namespace vorn::onnx_import
