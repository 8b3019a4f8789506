// The vectorised tile function of one instruction set, over the V/M
// operations of the including file's simd header. Each operation computes in
// fp32 like its scalar definition; vectors with special lanes fall back to it.

namespace {

// R: store each result rounded to fp16 (for fp16 results), saving the chain
// a separate pass over the tile.
template <bool R>
inline V finish(V r) {
  if constexpr (R) return round_half(r);
  else return r;
}

template <bool R, class F>
void map1(const float* a, float* out, size_t n, F f) {
  for (size_t i = 0; i < n; i += kLanes) store(out + i, finish<R>(f(load(a + i))));
}
template <bool R, class F>
void map2(const float* a, const float* b, float* out, size_t n, F f) {
  for (size_t i = 0; i < n; i += kLanes) store(out + i, finish<R>(f(load(a + i), load(b + i))));
}
// The scalar definition over the kLanes values at i, for a vector with flagged lanes.
template <bool R>
void scalar_lanes(const ElementwiseDef* def, const float* a, const float* b, float* out, size_t i,
                  const float* params) {
  for (int k = 0; k < kLanes; ++k) {
    float args[2] = {a[i + size_t(k)], b ? b[i + size_t(k)] : 0.0f};
    float v = def->scalar(args, params);
    out[i + size_t(k)] = R ? _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)) : v;
  }
}
// Maps whose vector function may flag lanes for the scalar definition.
template <bool R, class F>
void map1_checked(MilOp op, const float* a, float* out, size_t n, const float* params, F f) {
  const ElementwiseDef* def = elementwise_def(op);
  for (size_t i = 0; i < n; i += kLanes) {
    M special = lt(set1(0.0f), set1(0.0f));
    store(out + i, finish<R>(f(load(a + i), &special)));
    if (any(special)) scalar_lanes<R>(def, a, nullptr, out, i, params);
  }
}
template <bool R, class F>
void map2_checked(MilOp op, const float* a, const float* b, float* out, size_t n, const float* params, F f) {
  const ElementwiseDef* def = elementwise_def(op);
  for (size_t i = 0; i < n; i += kLanes) {
    M special = lt(set1(0.0f), set1(0.0f));
    store(out + i, finish<R>(f(load(a + i), load(b + i), &special)));
    if (any(special)) scalar_lanes<R>(def, a, b, out, i, params);
  }
}

}  // namespace

template <bool R>
bool float_tile_impl(MilOp op, const float* const* in, float* out, size_t n, const float* params) {
  const float* a = in[0];
  switch (op) {
    case MilOp::add: map2<R>(a, in[1], out, n, [](V x, V y) { return x + y; }); return true;
    case MilOp::sub: map2<R>(a, in[1], out, n, [](V x, V y) { return x - y; }); return true;
    case MilOp::mul: map2<R>(a, in[1], out, n, [](V x, V y) { return x * y; }); return true;
    case MilOp::real_div: map2<R>(a, in[1], out, n, [](V x, V y) { return x / y; }); return true;
    case MilOp::floor_div: map2<R>(a, in[1], out, n, [](V x, V y) { return vfloor(x / y); }); return true;
    case MilOp::maximum:
      map2<R>(a, in[1], out, n, [](V x, V y) {
        return select(unordered(x, y), x + y, max_second(x, y));
      });
      return true;
    case MilOp::minimum:
      map2<R>(a, in[1], out, n, [](V x, V y) {
        return select(unordered(x, y), x + y, min_second(y, x));  // x > y ? y : x, signed zeros too
      });
      return true;
    case MilOp::equal: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(eq(x, y)); }); return true;
    case MilOp::not_equal: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(ne(x, y)); }); return true;
    case MilOp::greater: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(gt(x, y)); }); return true;
    case MilOp::greater_equal: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(ge(x, y)); }); return true;
    case MilOp::less: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(lt(x, y)); }); return true;
    case MilOp::less_equal: map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(le(x, y)); }); return true;
    case MilOp::logical_and:
      map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(mask_and(ne(x, set1(0)), ne(y, set1(0)))); });
      return true;
    case MilOp::logical_or:
      map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(mask_or(ne(x, set1(0)), ne(y, set1(0)))); });
      return true;
    case MilOp::logical_xor:
      map2<R>(a, in[1], out, n, [](V x, V y) { return one_where(mask_xor(ne(x, set1(0)), ne(y, set1(0)))); });
      return true;
    case MilOp::logical_not: map1<R>(a, out, n, [](V x) { return one_where(eq(x, set1(0))); }); return true;
    case MilOp::abs: map1<R>(a, out, n, [](V x) { return vabs(x); }); return true;
    case MilOp::square: map1<R>(a, out, n, [](V x) { return x * x; }); return true;
    case MilOp::sqrt: map1<R>(a, out, n, [](V x) { return vsqrt(x); }); return true;
    case MilOp::relu:
      map1<R>(a, out, n, [](V x) { return select(unordered(x, x), x, max_second(x, set1(0.0f))); });
      return true;
    case MilOp::leaky_relu: {
      V alpha = set1(params[0]);
      map1<R>(a, out, n, [alpha](V x) { return select(ge(x, set1(0.0f)), x, alpha * x); });
      // NaN compares false and gives alpha * NaN = NaN, as the definition does.
      return true;
    }
    case MilOp::clip: {
      V lo = set1(params[0]), hi = set1(params[1]);
      map1<R>(a, out, n, [lo, hi](V x) {
        V r = min_second(hi, max_second(x, lo));
        return select(unordered(x, x), x, r);
      });
      return params[0] == params[0] && params[1] == params[1];
    }
    case MilOp::exp:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vexp_checked(x, s); });
      return true;
    case MilOp::tanh: map1<R>(a, out, n, [](V x) { return vtanh(x); }); return true;
    case MilOp::sin:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vsincos(x, false, s); });
      return true;
    case MilOp::cos:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vsincos(x, true, s); });
      return true;
    case MilOp::tan:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vtan(x, s); });
      return true;
    case MilOp::atan: map1<R>(a, out, n, [](V x) { return vatan(x); }); return true;
    case MilOp::pow:
      // The norms' x^-0.5 as 1 / sqrt(x); other exponents, and bases whose
      // zeros and signs pow treats apart, take the scalar definition.
      map2_checked<R>(op, a, in[1], out, n, params, [](V x, V y, M* s) {
        *s = mask_or(*s, mask_or(ne(y, set1(-0.5f)), le(x, set1(0.0f))));
        return set1(1.0f) / vsqrt(x);
      });
      return true;
    case MilOp::sigmoid:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vsigmoid(x, s); });
      return true;
    case MilOp::log: {
      V eps = set1(params[0]);
      map1_checked<R>(op, a, out, n, params, [eps](V x, M* s) { return vlog(x + eps, s); });
      return true;
    }
    case MilOp::elu: {
      V alpha = set1(params[0]);
      map1<R>(a, out, n, [alpha](V x) {
        // Near zero e^x - 1 cancels: there its series.
        V em1 = select(gt(x, set1(-0.35f)), vexpm1_small(x), vexp(x) - set1(1.0f));
        return select(ge(x, set1(0.0f)), x, select(unordered(x, x), x, alpha * em1));  // -0 stays -0
      });
      return true;
    }
    case MilOp::rsqrt: {
      V eps = set1(params[0]);
      map1<R>(a, out, n, [eps](V x) { return set1(1.0f) / vsqrt(x + eps); });
      return true;
    }
    case MilOp::select:
      for (size_t i = 0; i < n; i += kLanes)
        store(out + i, finish<R>(select(ne(load(a + i), set1(0.0f)), load(in[1] + i), load(in[2] + i))));
      return true;
    case MilOp::gelu:
      if (params[0] == 1.0f) {  // tanh approximation
        map1<R>(a, out, n, [](V x) {
          V inner = set1(0.7978845608028654f) * fmadd(set1(0.044715f) * x * x, x, x);
          return set1(0.5f) * x * (set1(1.0f) + vtanh(inner));
        });
      } else if (params[0] == 2.0f) {  // sigmoid approximation
        map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return x * vsigmoid(set1(1.702f) * x, s); });
      } else {
        // 0.5 x (1 + erf(u)), u = x / sqrt 2; for |u| >= 1 through
        // e = erfc(|u|): 0.5 x (2 - e) above, 0.5 x e below, where 1 + erf(u)
        // would cancel. Below -13 (e^(-u^2) beyond fp32's normal range), and
        // -inf, take the scalar definition.
        map1_checked<R>(op, a, out, n, params, [](V x, M* s) {
          *s = mask_or(*s, lt(x, set1(-13.0f)));
          V u = x * set1(0.7071067811865476f), half_x = set1(0.5f) * x;
          V e = verfc_tail(vabs(u));
          V large = half_x * select(gt(x, set1(0.0f)), set1(2.0f) - e, e);
          V result = select(lt(vabs(u), set1(1.0f)), half_x * (set1(1.0f) + verf_small(u)), large);
          return select(unordered(x, x), x, result);
        });
      }
      return true;
    case MilOp::silu:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return x * vsigmoid(x, s); });
      return true;
    case MilOp::erf: map1<R>(a, out, n, [](V x) { return verf(x); }); return true;
    case MilOp::softplus:
      map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vsoftplus(x, s); });
      return true;
    case MilOp::sinh: map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vsinh(x, s); }); return true;
    case MilOp::cosh: map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vcosh(x, s); }); return true;
    case MilOp::exp2: map1_checked<R>(op, a, out, n, params, [](V x, M* s) { return vexp2(x, s); }); return true;
    case MilOp::sign:
      map1<R>(a, out, n, [](V x) {
        V s = select(gt(x, set1(0.0f)), set1(1.0f), select(lt(x, set1(0.0f)), set1(-1.0f), set1(0.0f)));
        return select(unordered(x, x), x, s);
      });
      return true;
    case MilOp::softsign: map1<R>(a, out, n, [](V x) { return x / (set1(1.0f) + vabs(x)); }); return true;
    case MilOp::relu6:
      map1<R>(a, out, n, [](V x) {
        return select(unordered(x, x), x, min_second(set1(6.0f), max_second(x, set1(0.0f))));
      });
      return true;
    case MilOp::prelu:
      map2<R>(a, in[1], out, n, [](V x, V alpha) { return select(gt(x, set1(0.0f)), x, alpha * x); });
      return true;
    case MilOp::thresholded_relu: {
      V alpha = set1(params[0]);
      map1<R>(a, out, n, [alpha](V x) { return select(lt(x, alpha), set1(0.0f), x); });
      return true;
    }
    case MilOp::linear_activation: {
      V alpha = set1(params[0]), beta = set1(params[1]);
      map1<R>(a, out, n, [alpha, beta](V x) { return alpha * x + beta; });  // no fma: as the definition rounds
      return true;
    }
    case MilOp::floor: map1<R>(a, out, n, [](V x) { return vfloor(x); }); return true;
    case MilOp::ceil:
      map1<R>(a, out, n, [](V x) { return xor_bits(vfloor(xor_bits(x, set1(-0.0f))), set1(-0.0f)); });
      return true;
    case MilOp::round: map1<R>(a, out, n, [](V x) { return vround(x); }); return true;
    case MilOp::batch_norm:
      for (size_t i = 0; i < n; i += kLanes) store(out + i, finish<R>(fmadd(load(a + i), load(in[1] + i), load(in[2] + i))));
      return true;
    case MilOp::identity:
    case MilOp::cast:
      for (size_t i = 0; i < n; i += kLanes) store(out + i, finish<R>(load(a + i)));
      return true;
    default: return false;
  }
}

bool float_tile(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round) {
  return round ? float_tile_impl<true>(op, in, out, n, params) : float_tile_impl<false>(op, in, out, n, params);
}

void round_tile(float* values, size_t n) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(values + i, round_half(load(values + i)));
  for (; i < n; ++i) values[i] = _cvtsh_ss(_cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
