// The checker table indexed by MilOp.
#include "platform/neural_engine/frontend/op_signatures.h"

namespace vorn::neural_engine::frontend {
namespace {

const OpSignature* const kSignatures[] = {
#define VORN_MIL_OP(id, text) &op_signature_##id,
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP
};
static_assert(sizeof(kSignatures) / sizeof(kSignatures[0]) == size_t(MilOp::count), "one checker per operation");

}  // namespace

const OpSignature& op_signature(MilOp op) { return *kSignatures[size_t(op)]; }

}  // namespace vorn::neural_engine::frontend
