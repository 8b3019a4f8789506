// The scalar definitions of the elementwise operations: the reference every
// vectorised tile function is tested against.
#include <array>
#include <cmath>
#include <limits>

#include "platform/neural_engine/kernels/elementwise.h"

namespace vorn::neural_engine {
namespace {

using D = ElementwiseDef;
// Transcendental functions: exact in double, rounded once to fp32.
float rounded(double v) { return float(v); }
float nan_max(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }
float nan_min(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? b : a); }
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
int32_t int_div_trunc(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return wrap(-int64_t(a));
  return a / b;
}
int32_t int_div_floor(int32_t a, int32_t b) {
  if (b == 0) return 0;
  int64_t q = int64_t(a) / b, r = int64_t(a) % b;
  if (r != 0 && ((r < 0) != (b < 0))) --q;
  return wrap(q);
}
// Python's %: the result takes the divisor's sign; a zero divisor gives NaN (0 for int32).
float float_mod(float x, float y) {
  float r = std::fmod(x, y);
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return r;
}
int32_t int_mod(int32_t x, int32_t y) {
  if (y == 0) return 0;
  int64_t r = int64_t(x) % y;
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return int32_t(r);
}
// ln(1 + e^x) in its stable form.
double softplus(double x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0); }
// gelu's modes: 0 exact, 1 tanh approximation, 2 sigmoid approximation.
double gelu(double x, int mode) {
  if (mode == 1) return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  if (mode == 2) return x / (1 + std::exp(-1.702 * x));
  return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}
int32_t int_pow(int32_t base, int32_t exponent) {
  if (exponent < 0) return base == 1 ? 1 : base == -1 ? (exponent % 2 ? -1 : 1) : 0;
  uint32_t result = 1, b = uint32_t(base);
  for (uint32_t e = uint32_t(exponent); e; e >>= 1, b *= b)
    if (e & 1) result *= b;
  return int32_t(result);
}

D unary(float (*f)(const float*, const float*), uint8_t params = 0,
        int32_t (*fi)(const int32_t*, const float*) = nullptr) {
  D d;
  d.arity = 1;
  d.param_count = params;
  d.scalar = f;
  d.scalar_int = fi;
  d.int_domain = fi != nullptr;
  return d;
}
D binary(float (*f)(const float*, const float*), int32_t (*fi)(const int32_t*, const float*)) {
  D d;
  d.arity = 2;
  d.scalar = f;
  d.scalar_int = fi;
  d.int_domain = fi != nullptr;
  return d;
}
D compare(float (*f)(const float*, const float*), int32_t (*fi)(const int32_t*, const float*)) {
  D d = binary(f, fi);
  d.bool_result = true;
  return d;
}
D logical(uint8_t arity, float (*f)(const float*, const float*)) {
  D d;
  d.arity = arity;
  d.scalar = f;
  d.bool_operands = d.bool_result = true;
  return d;
}

std::array<D, size_t(MilOp::count)> make_defs() {
  std::array<D, size_t(MilOp::count)> t{};
  auto set = [&](MilOp op, D d) { t[size_t(op)] = d; };
  set(MilOp::add, binary([](const float* a, const float*) { return a[0] + a[1]; },
                         [](const int32_t* a, const float*) { return wrap(int64_t(a[0]) + a[1]); }));
  set(MilOp::sub, binary([](const float* a, const float*) { return a[0] - a[1]; },
                         [](const int32_t* a, const float*) { return wrap(int64_t(a[0]) - a[1]); }));
  set(MilOp::mul, binary([](const float* a, const float*) { return a[0] * a[1]; },
                         [](const int32_t* a, const float*) { return wrap(int64_t(a[0]) * a[1]); }));
  set(MilOp::real_div, binary([](const float* a, const float*) { return a[0] / a[1]; },
                              [](const int32_t* a, const float*) { return int_div_trunc(a[0], a[1]); }));
  set(MilOp::floor_div, binary([](const float* a, const float*) { return std::floor(a[0] / a[1]); },
                               [](const int32_t* a, const float*) { return int_div_floor(a[0], a[1]); }));
  set(MilOp::maximum, binary([](const float* a, const float*) { return nan_max(a[0], a[1]); },
                             [](const int32_t* a, const float*) { return a[0] > a[1] ? a[0] : a[1]; }));
  set(MilOp::minimum, binary([](const float* a, const float*) { return nan_min(a[0], a[1]); },
                             [](const int32_t* a, const float*) { return a[0] > a[1] ? a[1] : a[0]; }));
  set(MilOp::pow, binary([](const float* a, const float*) { return rounded(std::pow(double(a[0]), double(a[1]))); },
                         [](const int32_t* a, const float*) { return int_pow(a[0], a[1]); }));
  set(MilOp::equal, compare([](const float* a, const float*) { return a[0] == a[1] ? 1.f : 0.f; },
                            [](const int32_t* a, const float*) { return int32_t(a[0] == a[1]); }));
  set(MilOp::not_equal, compare([](const float* a, const float*) { return a[0] != a[1] ? 1.f : 0.f; },
                                [](const int32_t* a, const float*) { return int32_t(a[0] != a[1]); }));
  set(MilOp::greater, compare([](const float* a, const float*) { return a[0] > a[1] ? 1.f : 0.f; },
                              [](const int32_t* a, const float*) { return int32_t(a[0] > a[1]); }));
  set(MilOp::greater_equal, compare([](const float* a, const float*) { return a[0] >= a[1] ? 1.f : 0.f; },
                                    [](const int32_t* a, const float*) { return int32_t(a[0] >= a[1]); }));
  set(MilOp::less, compare([](const float* a, const float*) { return a[0] < a[1] ? 1.f : 0.f; },
                           [](const int32_t* a, const float*) { return int32_t(a[0] < a[1]); }));
  set(MilOp::less_equal, compare([](const float* a, const float*) { return a[0] <= a[1] ? 1.f : 0.f; },
                                 [](const int32_t* a, const float*) { return int32_t(a[0] <= a[1]); }));
  set(MilOp::logical_and, logical(2, [](const float* a, const float*) { return a[0] != 0 && a[1] != 0 ? 1.f : 0.f; }));
  set(MilOp::logical_or, logical(2, [](const float* a, const float*) { return a[0] != 0 || a[1] != 0 ? 1.f : 0.f; }));
  set(MilOp::logical_xor, logical(2, [](const float* a, const float*) { return (a[0] != 0) != (a[1] != 0) ? 1.f : 0.f; }));
  set(MilOp::logical_not, logical(1, [](const float* a, const float*) { return a[0] != 0 ? 0.f : 1.f; }));
  set(MilOp::abs, unary([](const float* a, const float*) { return std::fabs(a[0]); }, 0,
                        [](const int32_t* a, const float*) { return a[0] < 0 ? wrap(-int64_t(a[0])) : a[0]; }));
  set(MilOp::square, unary([](const float* a, const float*) { return a[0] * a[0]; }, 0,
                           [](const int32_t* a, const float*) { return wrap(int64_t(a[0]) * a[0]); }));
  set(MilOp::sqrt, unary([](const float* a, const float*) { return std::sqrt(a[0]); }));
  // The epsilon is added even when it is 0, so -0 becomes +0 and gives +inf.
  set(MilOp::rsqrt, unary([](const float* a, const float* p) {
        float s = a[0] + p[0];
        return rounded(1.0 / std::sqrt(double(s)));
      }, 1));
  set(MilOp::log, unary([](const float* a, const float* p) { return rounded(std::log(double(a[0] + p[0]))); }, 1));
  set(MilOp::exp, unary([](const float* a, const float*) { return rounded(std::exp(double(a[0]))); }));
  set(MilOp::sin, unary([](const float* a, const float*) { return rounded(std::sin(double(a[0]))); }));
  set(MilOp::cos, unary([](const float* a, const float*) { return rounded(std::cos(double(a[0]))); }));
  set(MilOp::tan, unary([](const float* a, const float*) { return rounded(std::tan(double(a[0]))); }));
  set(MilOp::atan, unary([](const float* a, const float*) { return rounded(std::atan(double(a[0]))); }));
  set(MilOp::tanh, unary([](const float* a, const float*) { return rounded(std::tanh(double(a[0]))); }));
  set(MilOp::sigmoid, unary([](const float* a, const float*) { return rounded(1.0 / (1.0 + std::exp(-double(a[0])))); }));
  set(MilOp::relu, unary([](const float* a, const float*) { return std::isnan(a[0]) ? a[0] : (a[0] > 0 ? a[0] : 0.f); }));
  set(MilOp::leaky_relu, unary([](const float* a, const float* p) { return a[0] >= 0 ? a[0] : p[0] * a[0]; }, 1));
  set(MilOp::elu, unary([](const float* a, const float* p) {
        return a[0] > 0 ? a[0] : rounded(double(p[0]) * std::expm1(double(a[0])));
      }, 1));
  set(MilOp::clip, unary([](const float* a, const float* p) { return nan_min(nan_max(a[0], p[0]), p[1]); }, 2));
  // The activations and further functions.
  set(MilOp::gelu, unary([](const float* a, const float* p) { return rounded(gelu(a[0], int(p[0]))); }, 1));
  set(MilOp::silu, unary([](const float* a, const float*) { return rounded(double(a[0]) / (1.0 + std::exp(-double(a[0])))); }));
  set(MilOp::erf, unary([](const float* a, const float*) { return rounded(std::erf(double(a[0]))); }));
  set(MilOp::softplus, unary([](const float* a, const float*) { return rounded(softplus(a[0])); }));
  D parametric = unary([](const float* a, const float*) { return rounded(double(a[1]) * softplus(double(a[2]) * a[0])); });
  parametric.arity = 3;
  set(MilOp::softplus_parametric, parametric);
  set(MilOp::softsign, unary([](const float* a, const float*) { return a[0] / (1.0f + std::fabs(a[0])); }));
  set(MilOp::relu6, unary([](const float* a, const float*) { return nan_min(nan_max(a[0], 0.0f), 6.0f); }));
  D prelu = unary([](const float* a, const float*) { return a[0] > 0 ? a[0] : a[1] * a[0]; });
  prelu.arity = 2;
  set(MilOp::prelu, prelu);
  set(MilOp::clamped_relu, unary([](const float* a, const float* p) {
        // Both halves clipped at beta, as the definition's reference computes it.
        return nan_min(nan_max(a[0], 0.0f), p[1]) + nan_min(nan_min(a[0], 0.0f) * p[0], p[1]);
      }, 2));
  set(MilOp::thresholded_relu, unary([](const float* a, const float* p) { return a[0] < p[0] ? 0.0f : a[0]; }, 1));
  set(MilOp::sigmoid_hard, unary([](const float* a, const float* p) {
        return nan_min(nan_max(p[0] * a[0] + p[1], 0.0f), 1.0f);
      }, 2));
  set(MilOp::scaled_tanh, unary([](const float* a, const float* p) {
        return rounded(double(p[0]) * std::tanh(double(p[1] * a[0])));
      }, 2));
  set(MilOp::linear_activation, unary([](const float* a, const float* p) { return p[0] * a[0] + p[1]; }, 2));
  set(MilOp::inverse, unary([](const float* a, const float* p) { return 1.0f / (a[0] + p[0]); }, 1));
  set(MilOp::floor, unary([](const float* a, const float*) { return std::floor(a[0]); }));
  set(MilOp::ceil, unary([](const float* a, const float*) { return std::ceil(a[0]); }));
  set(MilOp::round, unary([](const float* a, const float*) { return std::nearbyint(a[0]); }));  // ties to even
  set(MilOp::sign, unary([](const float* a, const float*) {
        return std::isnan(a[0]) ? a[0] : a[0] > 0 ? 1.0f : a[0] < 0 ? -1.0f : 0.0f;
      }, 0, [](const int32_t* a, const float*) { return int32_t(a[0] > 0) - int32_t(a[0] < 0); }));
  set(MilOp::exp2, unary([](const float* a, const float*) { return rounded(std::exp2(double(a[0]))); }, 0,
                         [](const int32_t* a, const float*) { return int_pow(2, a[0]); }));
  set(MilOp::asin, unary([](const float* a, const float*) { return rounded(std::asin(double(a[0]))); }));
  set(MilOp::acos, unary([](const float* a, const float*) { return rounded(std::acos(double(a[0]))); }));
  set(MilOp::atanh, unary([](const float* a, const float*) { return rounded(std::atanh(double(a[0]))); }));
  set(MilOp::sinh, unary([](const float* a, const float*) { return rounded(std::sinh(double(a[0]))); }));
  set(MilOp::cosh, unary([](const float* a, const float*) { return rounded(std::cosh(double(a[0]))); }));
  set(MilOp::threshold, unary([](const float* a, const float* p) { return nan_max(a[0], p[0]); }, 1,
                              [](const int32_t* a, const float* p) { return std::max(a[0], int32_t(p[0])); }));
  set(MilOp::mod, binary([](const float* a, const float*) { return float_mod(a[0], a[1]); },
                         [](const int32_t* a, const float*) { return int_mod(a[0], a[1]); }));
  // batch_norm with its constants folded into a per-channel scale and shift.
  D scale_shift = unary([](const float* a, const float*) { return a[0] * a[1] + a[2]; });
  scale_shift.arity = 3;
  set(MilOp::batch_norm, scale_shift);
  // identity, cast and select: handled by the chain engine itself.
  D id = unary([](const float* a, const float*) { return a[0]; }, 0, [](const int32_t* a, const float*) { return a[0]; });
  set(MilOp::identity, id);
  set(MilOp::cast, id);
  D sel;
  sel.arity = 3;
  sel.int_domain = true;
  sel.scalar = [](const float* a, const float*) { return a[0] != 0 ? a[1] : a[2]; };
  set(MilOp::select, sel);
  return t;
}

const std::array<D, size_t(MilOp::count)>& defs() {
  static const auto table = make_defs();
  return table;
}

}  // namespace

const ElementwiseDef* elementwise_def(MilOp op) {
  if (op >= MilOp::count) return nullptr;
  const D& d = defs()[size_t(op)];
  return d.arity ? &d : nullptr;
}

bool is_elementwise(MilOp op) { return elementwise_def(op) != nullptr; }

const char* const* elementwise_param_names(MilOp op) {
  static const char* const epsilon[] = {"epsilon"};
  static const char* const alpha[] = {"alpha"};
  static const char* const alpha_beta[] = {"alpha", "beta"};
  switch (op) {
    case MilOp::rsqrt:
    case MilOp::log: return epsilon;
    case MilOp::leaky_relu:
    case MilOp::elu: return alpha;
    case MilOp::clip:
    case MilOp::clamped_relu:
    case MilOp::sigmoid_hard:
    case MilOp::scaled_tanh:
    case MilOp::linear_activation: return alpha_beta;
    case MilOp::thresholded_relu:
    case MilOp::threshold: return alpha;
    case MilOp::inverse: return epsilon;
    default: return nullptr;
  }
}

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
