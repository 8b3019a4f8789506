// One checker entry per operation of mil_ops.inc, defined in the family files
// ops_elementwise.cpp, ops_linear.cpp, ops_reduce.cpp and ops_shape.cpp.
#pragma once

#include "platform/neural_engine/frontend/op_context.h"

namespace vorn::neural_engine::frontend {

#define VORN_MIL_OP(id, text) extern const OpSignature op_signature_##id;
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP

}  // namespace vorn::neural_engine::frontend
