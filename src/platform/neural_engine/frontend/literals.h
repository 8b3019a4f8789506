// Literal values -> constant data in the IR layout.
#pragma once

#include <cstdint>

#include "platform/neural_engine/frontend/syntax.h"

namespace vorn::neural_engine::frontend {

// Fills value.data (or value.text for a string) from a scalar or list literal
// for value.type. fp16 values are rounded once, to nearest even, from the
// decimal or hexadecimal text; fp32 values are rounded once from the text;
// integers must fit their dtype exactly.
void fill_constant(Value& value, const LiteralSyntax& literal);

// Correctly rounded (nearest, ties to even) double -> IEEE half bit pattern;
// overflow gives infinity, NaN stays NaN.
uint16_t double_to_half(double value);

}  // namespace vorn::neural_engine::frontend
