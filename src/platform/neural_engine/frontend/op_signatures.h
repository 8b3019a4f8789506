// One checker entry per operation of mil_ops.inc, defined in the family files
// frontend/ops_*.cpp; the first lines of each name the operations it holds.
#pragma once

#include "platform/neural_engine/frontend/op_context.h"

namespace vorn::neural_engine::frontend {

#define VORN_MIL_OP(id, text) extern const OpSignature op_signature_##id;
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP

}  // namespace vorn::neural_engine::frontend
