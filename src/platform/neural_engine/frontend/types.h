// Parsed types -> checked IR types, with the limits every value obeys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/neural_engine/frontend/syntax.h"

namespace vorn::neural_engine::frontend {

inline constexpr size_t kMaxRank = 5;
// Element counts stay far below int64 overflow in every product the engine forms.
inline constexpr int64_t kMaxElements = int64_t(1) << 31;

std::optional<DType> dtype_from_word(const std::string& word);

// Product of the dimensions, or -1 when a dimension is below 1 or the count exceeds kMaxElements.
int64_t checked_element_count(const std::vector<int64_t>& shape);

// The IR type of a scalar or tensor type; fails with "<what>: ..." on an unsupported
// dtype, a dict type, a rank above 5, a zero dimension or too many elements.
// Constants may have rank 6 (the look-up table of a palettised conv weight).
inline constexpr size_t kMaxConstantRank = 6;
TensorType resolve_type(const TypeSyntax& type, const std::string& what, size_t max_rank = kMaxRank);

// "[1, 64, 1, 16]"
std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace vorn::neural_engine::frontend
