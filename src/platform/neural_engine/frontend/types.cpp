/*
 * Converts a parsed TypeSyntax into a checked TensorType. The dtype word is matched against the
 * IR's dtype names. Dict types, unknown words, ranks above max_rank, shaped string types,
 * dimensions below 1 and element counts above kMaxElements are each refused through fail_at, with
 * the caller's `what` as the message prefix.
 */
#include "platform/neural_engine/frontend/types.h"

#include "platform/neural_engine/frontend/diagnostics.h"

namespace vorn::neural_engine::frontend {

std::optional<DType> dtype_from_word(const std::string& word) {
  for (uint8_t d = 0; d < uint8_t(DType::count); ++d)
    if (word == dtype_name(DType(d))) return DType(d);
  return std::nullopt;
}

int64_t checked_element_count(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) {
    // Comparing d with kMaxElements / count keeps the product from overflowing: for [65536,
    // 65536], count is 65536 after the first step, 2^31 / 65536 is 32768, and 65536 > 32768
    // returns -1.
    if (d < 1 || d > kMaxElements / count) return -1;
    count *= d;
  }
  return count;
}

TensorType resolve_type(const TypeSyntax& syntax, const std::string& what, size_t max_rank) {
  if (syntax.kind == TypeSyntax::Kind::dict) fail_at(syntax.loc, what + ": dict types are not supported here");
  auto dtype = dtype_from_word(syntax.dtype);
  if (!dtype) fail_at(syntax.loc, what + ": element type " + quoted(syntax.dtype) + " is not supported");
  TensorType type;
  type.dtype = *dtype;
  type.shape = syntax.shape;
  if (type.shape.size() > max_rank) {
    fail_at(syntax.loc, what + ": rank " + std::to_string(type.shape.size()) + " is above the supported " +
                            std::to_string(max_rank));
  }
  if (type.dtype == DType::string && !type.shape.empty()) {
    fail_at(syntax.loc, what + ": string tensors are not supported, only string scalars");
  }
  // Checked before the element count so the message names the bad dimension; checked_element_count
  // would also return -1 for it.
  for (int64_t d : type.shape) {
    if (d < 1) fail_at(syntax.loc, what + ": dimension " + std::to_string(d) + " in " + shape_text(type.shape) +
                                       " is not positive");
  }
  if (checked_element_count(type.shape) < 0) {
    fail_at(syntax.loc, what + ": shape " + shape_text(type.shape) + " has more than " +
                            std::to_string(kMaxElements) + " elements");
  }
  return type;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace vorn::neural_engine::frontend
