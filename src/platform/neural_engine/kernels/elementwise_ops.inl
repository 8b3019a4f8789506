// One row per elementwise operation: its operands and parameters, its scalar
// definition (the reference) and, where it has one, its vector form over the
// V/M operations of simd_avx2.h or simd_avx512.h. Included inside that
// namespace after vector_math.inl: by elementwise_defs.cpp for the scalar
// table and by each elementwise_<isa>.cpp for the tile functions.
//
// A row derives from the base of its shape and names `op`, `scalar` and, as
// needed, `params` (the names lowering reads, in order), `scalar_int` (the
// int32 definition), `simd` and `costly` (true where a value takes many
// cycles, so that large chains of it are tabled). `simd(x, p)` computes
// kLanes values from the loaded operands x[] and the parameters p[];
// `simd(x, p, special)` may flag lanes in *special, which then take the
// scalar definition. The vector form computes in fp32 like the scalar one;
// the tests hold the two within an fp16 ulp of each other. Adding a row:
// write it here and name it in ElementwiseRows at the end, in the order of
// mil_ops.inc.
namespace {

// Parameter names, in order; their count is the operation's parameter count.
struct ParamNames {
  const char* names[2] = {nullptr, nullptr};
  constexpr uint8_t count() const { return uint8_t(names[0] != nullptr) + uint8_t(names[1] != nullptr); }
  constexpr bool without_gaps() const { return names[0] != nullptr || names[1] == nullptr; }
};

using IntFn = int32_t (*)(const int32_t*, const float*);

struct Unary {
  static constexpr uint8_t arity = 1;
  static constexpr ParamNames params{};
  static constexpr IntFn scalar_int = nullptr;
  static constexpr bool int_operands = false;  // handled by the chain itself without scalar_int
  static constexpr bool bool_operands = false;
  static constexpr bool bool_result = false;
  // Many cycles a value (a transcendental function, a division, a scalar-only
  // row): a chain of it over a large fp16 tensor reads a table of its values.
  static constexpr bool costly = false;
  // The vector form for these parameters, chosen once per tile: run(form)
  // computes the tile with form's simd. A row whose vector form depends on a
  // parameter, or does not hold for some, hides this.
  template <class Self, class Run>
  static bool choose_simd(const float*, Run run) {
    return run(Self{});
  }
};
struct Binary : Unary {
  static constexpr uint8_t arity = 2;
};
struct Compare : Binary {
  static constexpr bool bool_result = true;
};
struct Logical : Binary {
  static constexpr bool bool_operands = true;
  static constexpr bool bool_result = true;
};
constexpr ParamNames kEpsilon{{"epsilon"}};
constexpr ParamNames kAlpha{{"alpha"}};
constexpr ParamNames kAlphaBeta{{"alpha", "beta"}};

// Transcendental functions: exact in double, rounded once to fp32.
inline float rounded(double v) { return float(v); }
inline float nan_max(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }
inline float nan_min(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? b : a); }
inline int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
inline int32_t int_div_trunc(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return wrap(-int64_t(a));
  return a / b;
}
inline int32_t int_div_floor(int32_t a, int32_t b) {
  if (b == 0) return 0;
  int64_t q = int64_t(a) / b, r = int64_t(a) % b;
  if (r != 0 && ((r < 0) != (b < 0))) --q;
  return wrap(q);
}
// Python's %: the result takes the divisor's sign; a zero divisor gives NaN (0 for int32).
inline float float_mod(float x, float y) {
  float r = std::fmod(x, y);
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return r;
}
inline int32_t int_mod(int32_t x, int32_t y) {
  if (y == 0) return 0;
  int64_t r = int64_t(x) % y;
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return int32_t(r);
}
// ln(1 + e^x) in its stable form.
inline double softplus(double x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0); }
inline double gelu(double x, GeluMode mode) {
  if (mode == GeluMode::tanh_approximation)
    return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  if (mode == GeluMode::sigmoid_approximation) return x / (1 + std::exp(-1.702 * x));
  return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}
inline int32_t int_pow(int32_t base, int32_t exponent) {
  if (exponent < 0) return base == 1 ? 1 : base == -1 ? (exponent % 2 ? -1 : 1) : 0;
  uint32_t result = 1, b = uint32_t(base);
  for (uint32_t e = uint32_t(exponent); e; e >>= 1, b *= b)
    if (e & 1) result *= b;
  return int32_t(result);
}

struct Add : Binary {
  static constexpr MilOp op = MilOp::add;
  static float scalar(const float* a, const float*) { return a[0] + a[1]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return wrap(int64_t(a[0]) + a[1]); }
  static V simd(const V* x, const float*) { return x[0] + x[1]; }
};
struct Sub : Binary {
  static constexpr MilOp op = MilOp::sub;
  static float scalar(const float* a, const float*) { return a[0] - a[1]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return wrap(int64_t(a[0]) - a[1]); }
  static V simd(const V* x, const float*) { return x[0] - x[1]; }
};
struct Mul : Binary {
  static constexpr MilOp op = MilOp::mul;
  static float scalar(const float* a, const float*) { return a[0] * a[1]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return wrap(int64_t(a[0]) * a[1]); }
  static V simd(const V* x, const float*) { return x[0] * x[1]; }
};
struct RealDiv : Binary {
  static constexpr MilOp op = MilOp::real_div;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return a[0] / a[1]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int_div_trunc(a[0], a[1]); }
  static V simd(const V* x, const float*) { return x[0] / x[1]; }
};
struct FloorDiv : Binary {
  static constexpr MilOp op = MilOp::floor_div;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return std::floor(a[0] / a[1]); }
  static int32_t scalar_int(const int32_t* a, const float*) { return int_div_floor(a[0], a[1]); }
  static V simd(const V* x, const float*) { return vfloor(x[0] / x[1]); }
};
struct Maximum : Binary {
  static constexpr MilOp op = MilOp::maximum;
  static float scalar(const float* a, const float*) { return nan_max(a[0], a[1]); }
  static int32_t scalar_int(const int32_t* a, const float*) { return a[0] > a[1] ? a[0] : a[1]; }
  static V simd(const V* x, const float*) { return select(unordered(x[0], x[1]), x[0] + x[1], max_second(x[0], x[1])); }
};
struct Minimum : Binary {
  static constexpr MilOp op = MilOp::minimum;
  static float scalar(const float* a, const float*) { return nan_min(a[0], a[1]); }
  static int32_t scalar_int(const int32_t* a, const float*) { return a[0] > a[1] ? a[1] : a[0]; }
  // x > y ? y : x, signed zeros too
  static V simd(const V* x, const float*) { return select(unordered(x[0], x[1]), x[0] + x[1], min_second(x[1], x[0])); }
};
struct Pow : Binary {
  static constexpr MilOp op = MilOp::pow;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::pow(double(a[0]), double(a[1]))); }
  static int32_t scalar_int(const int32_t* a, const float*) { return int_pow(a[0], a[1]); }
  // The norms' x^-0.5 as 1 / sqrt(x); other exponents, and bases whose zeros
  // and signs pow treats apart, take the scalar definition.
  static V simd(const V* x, const float*, M* special) {
    *special = mask_or(*special, mask_or(ne(x[1], set1(-0.5f)), le(x[0], set1(0.0f))));
    return set1(1.0f) / vsqrt(x[0]);
  }
};
struct Equal : Compare {
  static constexpr MilOp op = MilOp::equal;
  static float scalar(const float* a, const float*) { return a[0] == a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] == a[1]); }
  static V simd(const V* x, const float*) { return one_where(eq(x[0], x[1])); }
};
struct NotEqual : Compare {
  static constexpr MilOp op = MilOp::not_equal;
  static float scalar(const float* a, const float*) { return a[0] != a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] != a[1]); }
  static V simd(const V* x, const float*) { return one_where(ne(x[0], x[1])); }
};
struct Greater : Compare {
  static constexpr MilOp op = MilOp::greater;
  static float scalar(const float* a, const float*) { return a[0] > a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] > a[1]); }
  static V simd(const V* x, const float*) { return one_where(gt(x[0], x[1])); }
};
struct GreaterEqual : Compare {
  static constexpr MilOp op = MilOp::greater_equal;
  static float scalar(const float* a, const float*) { return a[0] >= a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] >= a[1]); }
  static V simd(const V* x, const float*) { return one_where(ge(x[0], x[1])); }
};
struct Less : Compare {
  static constexpr MilOp op = MilOp::less;
  static float scalar(const float* a, const float*) { return a[0] < a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] < a[1]); }
  static V simd(const V* x, const float*) { return one_where(lt(x[0], x[1])); }
};
struct LessEqual : Compare {
  static constexpr MilOp op = MilOp::less_equal;
  static float scalar(const float* a, const float*) { return a[0] <= a[1] ? 1.f : 0.f; }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] <= a[1]); }
  static V simd(const V* x, const float*) { return one_where(le(x[0], x[1])); }
};
struct LogicalAnd : Logical {
  static constexpr MilOp op = MilOp::logical_and;
  static float scalar(const float* a, const float*) { return a[0] != 0 && a[1] != 0 ? 1.f : 0.f; }
  static V simd(const V* x, const float*) { return one_where(mask_and(ne(x[0], set1(0)), ne(x[1], set1(0)))); }
};
struct LogicalOr : Logical {
  static constexpr MilOp op = MilOp::logical_or;
  static float scalar(const float* a, const float*) { return a[0] != 0 || a[1] != 0 ? 1.f : 0.f; }
  static V simd(const V* x, const float*) { return one_where(mask_or(ne(x[0], set1(0)), ne(x[1], set1(0)))); }
};
struct LogicalXor : Logical {
  static constexpr MilOp op = MilOp::logical_xor;
  static float scalar(const float* a, const float*) { return (a[0] != 0) != (a[1] != 0) ? 1.f : 0.f; }
  static V simd(const V* x, const float*) { return one_where(mask_xor(ne(x[0], set1(0)), ne(x[1], set1(0)))); }
};
struct LogicalNot : Logical {
  static constexpr uint8_t arity = 1;
  static constexpr MilOp op = MilOp::logical_not;
  static float scalar(const float* a, const float*) { return a[0] != 0 ? 0.f : 1.f; }
  static V simd(const V* x, const float*) { return one_where(eq(x[0], set1(0))); }
};
struct Abs : Unary {
  static constexpr MilOp op = MilOp::abs;
  static float scalar(const float* a, const float*) { return std::fabs(a[0]); }
  static int32_t scalar_int(const int32_t* a, const float*) { return a[0] < 0 ? wrap(-int64_t(a[0])) : a[0]; }
  static V simd(const V* x, const float*) { return vabs(x[0]); }
};
struct Square : Unary {
  static constexpr MilOp op = MilOp::square;
  static float scalar(const float* a, const float*) { return a[0] * a[0]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return wrap(int64_t(a[0]) * a[0]); }
  static V simd(const V* x, const float*) { return x[0] * x[0]; }
};
struct Sqrt : Unary {
  static constexpr MilOp op = MilOp::sqrt;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return std::sqrt(a[0]); }
  static V simd(const V* x, const float*) { return vsqrt(x[0]); }
};
struct Rsqrt : Unary {
  static constexpr MilOp op = MilOp::rsqrt;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kEpsilon;
  // The epsilon is added even when it is 0, so -0 becomes +0 and gives +inf.
  static float scalar(const float* a, const float* p) { return rounded(1.0 / std::sqrt(double(a[0] + p[0]))); }
  static V simd(const V* x, const float* p) { return set1(1.0f) / vsqrt(x[0] + set1(p[0])); }
};
struct Log : Unary {
  static constexpr MilOp op = MilOp::log;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kEpsilon;
  static float scalar(const float* a, const float* p) { return rounded(std::log(double(a[0] + p[0]))); }
  static V simd(const V* x, const float* p, M* special) { return vlog(x[0] + set1(p[0]), special); }
};
struct Exp : Unary {
  static constexpr MilOp op = MilOp::exp;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::exp(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vexp_checked(x[0], special); }
};
struct Sin : Unary {
  static constexpr MilOp op = MilOp::sin;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::sin(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vsincos(x[0], false, special); }
};
struct Cos : Unary {
  static constexpr MilOp op = MilOp::cos;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::cos(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vsincos(x[0], true, special); }
};
struct Tan : Unary {
  static constexpr MilOp op = MilOp::tan;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::tan(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vtan(x[0], special); }
};
struct Atan : Unary {
  static constexpr MilOp op = MilOp::atan;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::atan(double(a[0]))); }
  static V simd(const V* x, const float*) { return vatan(x[0]); }
};
struct Tanh : Unary {
  static constexpr MilOp op = MilOp::tanh;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::tanh(double(a[0]))); }
  static V simd(const V* x, const float*) { return vtanh(x[0]); }
};
struct Sigmoid : Unary {
  static constexpr MilOp op = MilOp::sigmoid;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(1.0 / (1.0 + std::exp(-double(a[0])))); }
  static V simd(const V* x, const float*, M* special) { return vsigmoid(x[0], special); }
};
struct Relu : Unary {
  static constexpr MilOp op = MilOp::relu;
  static float scalar(const float* a, const float*) { return std::isnan(a[0]) ? a[0] : (a[0] > 0 ? a[0] : 0.f); }
  static V simd(const V* x, const float*) { return select(unordered(x[0], x[0]), x[0], max_second(x[0], set1(0.0f))); }
};
struct LeakyRelu : Unary {
  static constexpr MilOp op = MilOp::leaky_relu;
  static constexpr ParamNames params = kAlpha;
  static float scalar(const float* a, const float* p) { return a[0] >= 0 ? a[0] : p[0] * a[0]; }
  // NaN compares false and gives alpha * NaN = NaN, as the definition does.
  static V simd(const V* x, const float* p) { return select(ge(x[0], set1(0.0f)), x[0], set1(p[0]) * x[0]); }
};
struct Elu : Unary {
  static constexpr MilOp op = MilOp::elu;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kAlpha;
  static float scalar(const float* a, const float* p) {
    return a[0] > 0 ? a[0] : rounded(double(p[0]) * std::expm1(double(a[0])));
  }
  static V simd(const V* x, const float* p) {
    // Near zero e^x - 1 cancels: there its series.
    V em1 = select(gt(x[0], set1(-0.35f)), vexpm1_small(x[0]), vexp(x[0]) - set1(1.0f));
    return select(ge(x[0], set1(0.0f)), x[0], select(unordered(x[0], x[0]), x[0], set1(p[0]) * em1));  // -0 stays -0
  }
};
struct Clip : Unary {
  static constexpr MilOp op = MilOp::clip;
  static constexpr ParamNames params = kAlphaBeta;
  static float scalar(const float* a, const float* p) { return nan_min(nan_max(a[0], p[0]), p[1]); }
  // NaN bounds take the scalar definition.
  template <class Self, class Run>
  static bool choose_simd(const float* p, Run run) {
    return p[0] == p[0] && p[1] == p[1] && run(Self{});
  }
  static V simd(const V* x, const float* p) {
    V r = min_second(set1(p[1]), max_second(x[0], set1(p[0])));
    return select(unordered(x[0], x[0]), x[0], r);
  }
};
// identity and cast copy (a cast between domains is the chain's own); select
// of int32 operands is the chain's own too.
struct Identity : Unary {
  static constexpr MilOp op = MilOp::identity;
  static float scalar(const float* a, const float*) { return a[0]; }
  static int32_t scalar_int(const int32_t* a, const float*) { return a[0]; }
  static V simd(const V* x, const float*) { return x[0]; }
};
struct Cast : Identity {
  static constexpr MilOp op = MilOp::cast;
};
struct Select : Unary {
  static constexpr MilOp op = MilOp::select;
  static constexpr uint8_t arity = 3;
  static constexpr bool int_operands = true;
  static float scalar(const float* a, const float*) { return a[0] != 0 ? a[1] : a[2]; }
  static V simd(const V* x, const float*) { return select(ne(x[0], set1(0.0f)), x[1], x[2]); }
};
struct Gelu : Unary {
  static constexpr MilOp op = MilOp::gelu;
  static constexpr bool costly = true;
  static constexpr ParamNames params{{"mode"}};  // a GeluMode code: lowering reads the name
  static GeluMode mode(float code) {
    return code == float(GeluMode::tanh_approximation)      ? GeluMode::tanh_approximation
           : code == float(GeluMode::sigmoid_approximation) ? GeluMode::sigmoid_approximation
                                                            : GeluMode::exact;
  }
  static float scalar(const float* a, const float* p) { return rounded(gelu(a[0], mode(p[0]))); }
  struct TanhForm {
    static V simd(const V* x, const float*) {
      V inner = set1(0.7978845608028654f) * fmadd(set1(0.044715f) * x[0] * x[0], x[0], x[0]);
      return set1(0.5f) * x[0] * (set1(1.0f) + vtanh(inner));
    }
  };
  struct SigmoidForm {
    static V simd(const V* x, const float*, M* special) { return x[0] * vsigmoid(set1(1.702f) * x[0], special); }
  };
  struct ExactForm {
    // 0.5 x (1 + erf(u)), u = x / sqrt 2; for |u| >= 1 through e = erfc(|u|):
    // 0.5 x (2 - e) above, 0.5 x e below, where 1 + erf(u) would cancel.
    // Below -13 (e^(-u^2) beyond fp32's normal range), and -inf, take the
    // scalar definition.
    static V simd(const V* x, const float*, M* special) {
      const V v = x[0];
      *special = mask_or(*special, lt(v, set1(-13.0f)));
      V u = v * set1(0.7071067811865476f), half_x = set1(0.5f) * v;
      V e = verfc_tail(vabs(u));
      V large = half_x * select(gt(v, set1(0.0f)), set1(2.0f) - e, e);
      V result = select(lt(vabs(u), set1(1.0f)), half_x * (set1(1.0f) + verf_small(u)), large);
      return select(unordered(v, v), v, result);
    }
  };
  template <class Self, class Run>
  static bool choose_simd(const float* p, Run run) {
    switch (mode(p[0])) {
      case GeluMode::tanh_approximation: return run(TanhForm{});
      case GeluMode::sigmoid_approximation: return run(SigmoidForm{});
      case GeluMode::exact: break;
    }
    return run(ExactForm{});
  }
};
struct Silu : Unary {
  static constexpr MilOp op = MilOp::silu;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(double(a[0]) / (1.0 + std::exp(-double(a[0])))); }
  static V simd(const V* x, const float*, M* special) { return x[0] * vsigmoid(x[0], special); }
};
struct Erf : Unary {
  static constexpr MilOp op = MilOp::erf;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::erf(double(a[0]))); }
  static V simd(const V* x, const float*) { return verf(x[0]); }
};
struct Softplus : Unary {
  static constexpr MilOp op = MilOp::softplus;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(softplus(a[0])); }
  static V simd(const V* x, const float*, M* special) { return vsoftplus(x[0], special); }
};
// alpha and beta per channel, as operands broadcast along the channel axis.
struct SoftplusParametric : Unary {
  static constexpr MilOp op = MilOp::softplus_parametric;
  static constexpr bool costly = true;
  static constexpr uint8_t arity = 3;
  static float scalar(const float* a, const float*) { return rounded(double(a[1]) * softplus(double(a[2]) * a[0])); }
};
struct Softsign : Unary {
  static constexpr MilOp op = MilOp::softsign;
  static float scalar(const float* a, const float*) { return a[0] / (1.0f + std::fabs(a[0])); }
  static V simd(const V* x, const float*) { return x[0] / (set1(1.0f) + vabs(x[0])); }
};
struct Relu6 : Unary {
  static constexpr MilOp op = MilOp::relu6;
  static float scalar(const float* a, const float*) { return nan_min(nan_max(a[0], 0.0f), 6.0f); }
  static V simd(const V* x, const float*) {
    return select(unordered(x[0], x[0]), x[0], min_second(set1(6.0f), max_second(x[0], set1(0.0f))));
  }
};
struct Prelu : Unary {  // alpha per channel, as an operand
  static constexpr MilOp op = MilOp::prelu;
  static constexpr uint8_t arity = 2;
  static float scalar(const float* a, const float*) { return a[0] > 0 ? a[0] : a[1] * a[0]; }
  static V simd(const V* x, const float*) { return select(gt(x[0], set1(0.0f)), x[0], x[1] * x[0]); }
};
struct ClampedRelu : Unary {
  static constexpr MilOp op = MilOp::clamped_relu;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kAlphaBeta;
  // Both halves clipped at beta, as the definition's reference computes it.
  static float scalar(const float* a, const float* p) {
    return nan_min(nan_max(a[0], 0.0f), p[1]) + nan_min(nan_min(a[0], 0.0f) * p[0], p[1]);
  }
};
struct ThresholdedRelu : Unary {
  static constexpr MilOp op = MilOp::thresholded_relu;
  static constexpr ParamNames params = kAlpha;
  static float scalar(const float* a, const float* p) { return a[0] < p[0] ? 0.0f : a[0]; }
  static V simd(const V* x, const float* p) { return select(lt(x[0], set1(p[0])), set1(0.0f), x[0]); }
};
struct SigmoidHard : Unary {
  static constexpr MilOp op = MilOp::sigmoid_hard;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kAlphaBeta;
  static float scalar(const float* a, const float* p) { return nan_min(nan_max(p[0] * a[0] + p[1], 0.0f), 1.0f); }
};
struct ScaledTanh : Unary {
  static constexpr MilOp op = MilOp::scaled_tanh;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kAlphaBeta;
  static float scalar(const float* a, const float* p) { return rounded(double(p[0]) * std::tanh(double(p[1] * a[0]))); }
};
struct LinearActivation : Unary {
  static constexpr MilOp op = MilOp::linear_activation;
  static constexpr ParamNames params = kAlphaBeta;
  static float scalar(const float* a, const float* p) { return p[0] * a[0] + p[1]; }
  // No fma: as the definition rounds.
  static V simd(const V* x, const float* p) { return set1(p[0]) * x[0] + set1(p[1]); }
};
struct Inverse : Unary {
  static constexpr MilOp op = MilOp::inverse;
  static constexpr bool costly = true;
  static constexpr ParamNames params = kEpsilon;
  static float scalar(const float* a, const float* p) { return 1.0f / (a[0] + p[0]); }
};
struct Floor : Unary {
  static constexpr MilOp op = MilOp::floor;
  static float scalar(const float* a, const float*) { return std::floor(a[0]); }
  static V simd(const V* x, const float*) { return vfloor(x[0]); }
};
struct Ceil : Unary {
  static constexpr MilOp op = MilOp::ceil;
  static float scalar(const float* a, const float*) { return std::ceil(a[0]); }
  static V simd(const V* x, const float*) { return xor_bits(vfloor(xor_bits(x[0], set1(-0.0f))), set1(-0.0f)); }
};
struct Round : Unary {
  static constexpr MilOp op = MilOp::round;
  static float scalar(const float* a, const float*) { return std::nearbyint(a[0]); }  // ties to even
  static V simd(const V* x, const float*) { return vround(x[0]); }
};
struct Sign : Unary {
  static constexpr MilOp op = MilOp::sign;
  static float scalar(const float* a, const float*) {
    return std::isnan(a[0]) ? a[0] : a[0] > 0 ? 1.0f : a[0] < 0 ? -1.0f : 0.0f;
  }
  static int32_t scalar_int(const int32_t* a, const float*) { return int32_t(a[0] > 0) - int32_t(a[0] < 0); }
  static V simd(const V* x, const float*) {
    V s = select(gt(x[0], set1(0.0f)), set1(1.0f), select(lt(x[0], set1(0.0f)), set1(-1.0f), set1(0.0f)));
    return select(unordered(x[0], x[0]), x[0], s);
  }
};
struct Exp2 : Unary {
  static constexpr MilOp op = MilOp::exp2;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::exp2(double(a[0]))); }
  static int32_t scalar_int(const int32_t* a, const float*) { return int_pow(2, a[0]); }
  static V simd(const V* x, const float*, M* special) { return vexp2(x[0], special); }
};
struct Asin : Unary {
  static constexpr MilOp op = MilOp::asin;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::asin(double(a[0]))); }
};
struct Acos : Unary {
  static constexpr MilOp op = MilOp::acos;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::acos(double(a[0]))); }
};
struct Atanh : Unary {
  static constexpr MilOp op = MilOp::atanh;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::atanh(double(a[0]))); }
};
struct Sinh : Unary {
  static constexpr MilOp op = MilOp::sinh;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::sinh(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vsinh(x[0], special); }
};
struct Cosh : Unary {
  static constexpr MilOp op = MilOp::cosh;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return rounded(std::cosh(double(a[0]))); }
  static V simd(const V* x, const float*, M* special) { return vcosh(x[0], special); }
};
struct Threshold : Unary {
  static constexpr MilOp op = MilOp::threshold;
  static constexpr ParamNames params = kAlpha;
  static float scalar(const float* a, const float* p) { return nan_max(a[0], p[0]); }
  static int32_t scalar_int(const int32_t* a, const float* p) { return std::max(a[0], int32_t(p[0])); }
};
struct Mod : Binary {
  static constexpr MilOp op = MilOp::mod;
  static constexpr bool costly = true;
  static float scalar(const float* a, const float*) { return float_mod(a[0], a[1]); }
  static int32_t scalar_int(const int32_t* a, const float*) { return int_mod(a[0], a[1]); }
};
// batch_norm with its constants folded into a per-channel scale and shift.
struct BatchNorm : Unary {
  static constexpr MilOp op = MilOp::batch_norm;
  static constexpr uint8_t arity = 3;
  static float scalar(const float* a, const float*) { return a[0] * a[1] + a[2]; }
  static V simd(const V* x, const float*) { return fmadd(x[0], x[1], x[2]); }
};

template <class... Rows>
struct RowList {};
using ElementwiseRows =
    RowList<Add, Sub, Mul, RealDiv, FloorDiv, Maximum, Minimum, Pow, Equal, NotEqual, Greater, GreaterEqual, Less,
            LessEqual, LogicalAnd, LogicalOr, LogicalXor, LogicalNot, Abs, Square, Sqrt, Rsqrt, Log, Exp, Sin, Cos,
            Tan, Atan, Tanh, Sigmoid, Relu, LeakyRelu, Elu, Clip, Identity, Cast, Select, Gelu, Silu, Erf, Softplus,
            SoftplusParametric, Softsign, Relu6, Prelu, ClampedRelu, ThresholdedRelu, SigmoidHard, ScaledTanh,
            LinearActivation, Inverse, Floor, Ceil, Round, Sign, Exp2, Asin, Acos, Atanh, Sinh, Cosh, Threshold, Mod,
            BatchNorm>;

// The checks every row passes, at build time.
template <class... Rows>
constexpr bool rows_in_code_order(RowList<Rows...>) {
  const MilOp ops[] = {Rows::op...};
  for (size_t i = 1; i < sizeof...(Rows); ++i)
    if (!(ops[i - 1] < ops[i])) return false;
  return true;
}
static_assert(rows_in_code_order(ElementwiseRows{}), "elementwise rows once each, in the order of mil_ops.inc");
template <class... Rows>
constexpr bool rows_well_formed(RowList<Rows...>) {
  return ((Rows::arity >= 1 && Rows::arity <= 3 && Rows::params.without_gaps()) && ...);
}
static_assert(rows_well_formed(ElementwiseRows{}),
              "an elementwise row has 1 to 3 operands and named parameters without gaps");

}  // namespace
