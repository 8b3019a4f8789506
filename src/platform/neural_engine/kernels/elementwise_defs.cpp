// The table of the elementwise operations' scalar definitions (the reference
// every vectorised tile function is tested against), built from the rows of
// elementwise_ops.inl, and the chain's casts.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/neural_engine/gelu_mode.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/simd_avx2.h"

namespace vorn::neural_engine {
// The rows are written over the baseline's vectors; here only their scalar
// definitions are taken.
namespace simd_avx2 {
#include "platform/neural_engine/kernels/vector_math.inl"
#include "platform/neural_engine/kernels/elementwise_ops.inl"
}  // namespace simd_avx2
namespace {

template <class Op>
constexpr ElementwiseDef def_of() {
  using simd_avx2::IntFn;
  ElementwiseDef d;
  d.arity = Op::arity;
  d.param_count = Op::params.count();
  d.param_names[0] = Op::params.names[0];
  d.param_names[1] = Op::params.names[1];
  // A row with an int32 definition declares the function; the base's is a null pointer.
  constexpr bool has_int = !std::is_same_v<decltype(Op::scalar_int), const IntFn>;
  d.int_domain = has_int || Op::int_operands;
  d.bool_operands = Op::bool_operands;
  d.bool_result = Op::bool_result;
  d.costly = Op::costly;
  d.scalar = Op::scalar;
  d.scalar_int = Op::scalar_int;
  return d;
}

template <class... Rows>
constexpr std::array<ElementwiseDef, size_t(MilOp::count)> def_table(simd_avx2::RowList<Rows...>) {
  std::array<ElementwiseDef, size_t(MilOp::count)> table{};
  ((table[size_t(Rows::op)] = def_of<Rows>()), ...);
  return table;
}
constexpr auto kDefs = def_table(simd_avx2::ElementwiseRows{});

}  // namespace

const ElementwiseDef* elementwise_def(MilOp op) {
  if (op >= MilOp::count) return nullptr;
  const ElementwiseDef& d = kDefs[size_t(op)];
  return d.arity ? &d : nullptr;
}

bool is_elementwise(MilOp op) { return elementwise_def(op) != nullptr; }

uint32_t cast_value(uint32_t bits, DType from, DType to) {
  auto float_bits = [](float f) {
    uint32_t b;
    __builtin_memcpy(&b, &f, 4);
    return b;
  };
  if (is_integer(from)) {
    int32_t i = int32_t(bits);
    if (is_integer(to)) return bits;  // narrowed when stored
    if (to == DType::boolean) return float_bits(i != 0 ? 1.f : 0.f);
    return float_bits(float(i));
  }
  float f;
  __builtin_memcpy(&f, &bits, 4);
  if (to == DType::boolean) return float_bits(f != 0 ? 1.f : 0.f);
  if (!is_integer(to)) return bits;
  // Float to int truncates toward zero; NaN gives 0 and out-of-range values saturate.
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return uint32_t(std::numeric_limits<int32_t>::max());
  if (f <= -2147483648.0f) return uint32_t(std::numeric_limits<int32_t>::min());
  return uint32_t(int32_t(f));
}

}  // namespace vorn::neural_engine
