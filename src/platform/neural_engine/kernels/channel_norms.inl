// Column and row softmax and layer norm over the V/M operations of simd_avx2.h or
// simd_avx512.h; included inside that namespace after vector_math.inl.

inline constexpr int64_t kNormCols = 256;  // columns of one call: statistics stay in L1
inline constexpr int64_t kRowBlock = 16;   // rows whose maximum is taken before their exponentials

// Pass 1 keeps a running maximum m and a sum s of e^(x - m) per column,
// taking a block of rows' maximum first (the block is in L1 for the second
// look), so there is one exponential per element plus one per block to
// rescale s. A column whose maximum is still -inf adds nothing.
inline void softmax_columns(const uint16_t* in, uint16_t* out, int64_t len, int64_t inner, int64_t cols) {
  alignas(64) float m[kNormCols], s[kNormCols];
  const V neg_inf = set1(-INFINITY), zero = set1(0.0f), one = set1(1.0f);
  for (int64_t v = 0; v < cols; v += kLanes) store(m + v, neg_inf), store(s + v, zero);
  for (int64_t a0 = 0; a0 < len; a0 += kRowBlock) {
    int64_t a1 = std::min(len, a0 + kRowBlock);
    for (int64_t v = 0; v < cols; v += kLanes) {
      const uint16_t* col = in + v;
      V mx = load(m + v);
      for (int64_t a = a0; a < a1; ++a) {
        V x = load_half(col + a * inner);
        mx = select(unordered(x, x), x, max_second(x, mx));
      }
      M empty = eq(mx, neg_inf);
      V sum = load(s + v) * select(empty, one, vexp(load(m + v) - mx));
      for (int64_t a = a0; a < a1; ++a) sum = sum + vexp(load_half(col + a * inner) - mx);
      store(s + v, select(empty, zero, sum));
      store(m + v, mx);
    }
  }
  for (int64_t v = 0; v < cols; v += kLanes) store(s + v, one / load(s + v));
  for (int64_t a = 0; a < len; ++a)
    for (int64_t v = 0; v < cols; v += kLanes)
      store_half(out + a * inner + v, vexp(load_half(in + a * inner + v) - load(m + v)) * load(s + v));
}

// The layer norm arithmetic, written once for a vector of lanes (T = V) and
// for one value in scalars (T = float), so that a column or row element
// computed in a tail gives the bits it would in a vector. Each lane does the
// same correctly rounded operations in the same order as the scalar form.
inline float fmadd(float a, float b, float c) { return std::fma(a, b, c); }
inline float max_second(float a, float b) { return a > b ? a : b; }  // as the vector form: b when unordered
inline float vsqrt(float a) { return std::sqrt(a); }
template <class T>
T splat(float c);
template <>
inline V splat<V>(float c) {
  return set1(c);
}
template <>
inline float splat<float>(float c) {
  return c;
}

// Shifted one-pass sums: d = x - first (the run's first value, which keeps
// the variance from cancelling) is added to sum, its square to squares.
template <class T>
inline void add_to_sums(T d, T* sum, T* squares) {
  *sum = *sum + d;
  *squares = fmadd(d, d, *squares);
}
// From the sums over len values: the mean (as the centre the values are
// taken from) and 1 / sqrt(var + eps) of the biased variance.
template <class T>
inline void layer_norm_statistics(T first, T sum, T squares, int64_t len, float eps, T* center, T* scale) {
  const T inv = splat<T>(1.0f / float(len));
  T mean = sum * inv;
  T var = max_second(splat<T>(0.0f), squares * inv - mean * mean);
  *center = first + mean;
  *scale = splat<T>(1.0f) / vsqrt(var + splat<T>(eps));
}
template <class T>
inline T layer_norm_value(T x, T center, T scale, T gamma, T beta) {
  return fmadd((x - center) * scale, gamma, beta);
}

// Pass 1 sums per column; pass 2 writes the result row by row. The last
// columns, fewer than a vector, take the same arithmetic in scalars.
inline void layer_norm_columns(const uint16_t* in, uint16_t* out, int64_t len, int64_t inner, int64_t cols, float eps,
                               const float* gamma, const float* beta) {
  alignas(64) float center[kNormCols], scale[kNormCols];
  alignas(64) float first[kNormCols], sum[kNormCols], squares[kNormCols];
  const int64_t vector_cols = cols / kLanes * kLanes;
  for (int64_t v = 0; v < vector_cols; v += kLanes) {
    store(first + v, load_half(in + v));
    store(sum + v, set1(0.0f));
    store(squares + v, set1(0.0f));
  }
  // Row by row over the whole block of columns: each row is one contiguous
  // run, where walking a column pair down all rows would touch a new page
  // per row (rows lie S values apart) and defeat the prefetcher.
  for (int64_t r = 0; r < len; ++r) {
    const uint16_t* row = in + r * inner;
    for (int64_t v = 0; v < vector_cols; v += kLanes) {
      V s = load(sum + v), q = load(squares + v);
      add_to_sums(load_half(row + v) - load(first + v), &s, &q);
      store(sum + v, s);
      store(squares + v, q);
    }
  }
  for (int64_t v = 0; v < vector_cols; v += kLanes) {
    V c, k;
    layer_norm_statistics(load(first + v), load(sum + v), load(squares + v), len, eps, &c, &k);
    store(center + v, c);
    store(scale + v, k);
  }
  for (int64_t r = 0; r < len; ++r) {
    V g = set1(gamma ? gamma[r] : 1.0f), bt = set1(beta ? beta[r] : 0.0f);
    const uint16_t* row = in + r * inner;
    for (int64_t v = 0; v < vector_cols; v += kLanes)
      store_half(out + r * inner + v, layer_norm_value(load_half(row + v), load(center + v), load(scale + v), g, bt));
  }
  for (int64_t c = vector_cols; c < cols; ++c) {
    const float x0 = half_to_float(in[c]);
    float s = 0, q = 0, mid, k;
    for (int64_t r = 0; r < len; ++r) add_to_sums(half_to_float(in[r * inner + c]) - x0, &s, &q);
    layer_norm_statistics(x0, s, q, len, eps, &mid, &k);
    for (int64_t r = 0; r < len; ++r)
      out[r * inner + c] = float_to_half(
          layer_norm_value(half_to_float(in[r * inner + c]), mid, k, gamma ? gamma[r] : 1.0f, beta ? beta[r] : 0.0f));
  }
}

// Layer norm along contiguous rows of `len` values (the channels-last
// layout): the sums in vectors along the row, their lanes then the row's
// last values added in scalars, and the result by the same arithmetic.
inline void layer_norm_rows(const uint16_t* in, uint16_t* out, int64_t rows, int64_t len, float eps, const float* gamma,
                            const float* beta) {
  int64_t vn = len / kLanes * kLanes;
  const V one = set1(1.0f), zero = set1(0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* src = in + r * len;
    uint16_t* dst = out + r * len;
    float x0 = half_to_float(src[0]);
    // Two pairs of sums, so that the loop is not one chain of dependent adds.
    V shift = set1(x0), a = zero, b = zero, a1 = zero, b1 = zero;
    int64_t i = 0;
    for (; i + 2 * kLanes <= vn; i += 2 * kLanes) {
      add_to_sums(load_half(src + i) - shift, &a, &b);
      add_to_sums(load_half(src + i + kLanes) - shift, &a1, &b1);
    }
    if (i < vn) add_to_sums(load_half(src + i) - shift, &a, &b);
    float sa = reduce_add(a + a1), sb = reduce_add(b + b1);
    for (i = vn; i < len; ++i) add_to_sums(half_to_float(src[i]) - x0, &sa, &sb);
    float center, scale;
    layer_norm_statistics(x0, sa, sb, len, eps, &center, &scale);
    V c = set1(center), s = set1(scale);
    for (i = 0; i < vn; i += kLanes)
      store_half(dst + i, layer_norm_value(load_half(src + i), c, s, gamma ? loadu(gamma + i) : one,
                                           beta ? loadu(beta + i) : zero));
    for (i = vn; i < len; ++i)
      dst[i] = float_to_half(
          layer_norm_value(half_to_float(src[i]), center, scale, gamma ? gamma[i] : 1.0f, beta ? beta[i] : 0.0f));
  }
}

// e^x for the x <= 0 of a softmax (a value less its row's maximum), NaN
// propagated: 2^n 2^f with n = round(x log2 e) and f = x log2 e - n in one
// fused step (the error of log2 e in fp32 costs 2^-22 relative at x = -17,
// where the result leaves fp16's range), 2^f by the minimax polynomial of
// Cephes exp2f on [-1/2, 1/2] (relative error 2e-7). Below -87.3 it is
// clamped to a normal fp32 result, as vexp does.
inline V softmax_exp(V x) {
  x = max_second(set1(-87.3f), x);
  V t = x * set1(1.44269504088896341f);
  V n = vround(t);
  V f = fmadd(x, set1(1.44269504088896341f), set1(0.0f) - n);
  V p = set1(1.535336188319500e-4f);
  p = fmadd(p, f, set1(1.339887440266574e-3f));
  p = fmadd(p, f, set1(9.618437357674640e-3f));
  p = fmadd(p, f, set1(5.550332471162809e-2f));
  p = fmadd(p, f, set1(2.402264791363012e-1f));
  p = fmadd(p, f, set1(6.931472028550421e-1f));
  p = fmadd(p, f, set1(1.0f));
  return scale_by_pow2(p, n);
}

// Softmax along `rows` contiguous rows of `len` values: the row's maximum,
// then e^(x - max) kept in `e` (len floats, in L1) with their sum, then each
// exponential times the sum's reciprocal, as the columns scale. The last
// len % kLanes values of a row take the exponential in double.
inline void softmax_rows(const uint16_t* in, uint16_t* out, int64_t rows, int64_t len, float* e) {
  const int64_t vn = len / kLanes * kLanes;
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* src = in + r * len;
    uint16_t* dst = out + r * len;
    // Two running maxima and the NaN lanes beside them: the loop is not one
    // chain of dependent maxima.
    V m0 = set1(-INFINITY), m1 = m0;
    M nan = lt(m0, m0);
    int64_t i = 0;
    for (; i + 2 * kLanes <= vn; i += 2 * kLanes) {
      V x0 = load_half(src + i), x1 = load_half(src + i + kLanes);
      nan = mask_or(nan, mask_or(unordered(x0, x0), unordered(x1, x1)));
      m0 = max_second(x0, m0);
      m1 = max_second(x1, m1);
    }
    if (i < vn) {
      V x = load_half(src + i);
      nan = mask_or(nan, unordered(x, x));
      m0 = max_second(x, m0);
    }
    float mx = any(nan) ? NAN : reduce_max(max_second(m0, m1));
    for (i = vn; i < len; ++i) mx = std::max(mx, half_to_float(src[i]));
    V s0 = set1(0.0f), s1 = s0;
    const V mv = set1(mx);
    for (i = 0; i + 2 * kLanes <= vn; i += 2 * kLanes) {
      V v0 = softmax_exp(load_half(src + i) - mv), v1 = softmax_exp(load_half(src + i + kLanes) - mv);
      store(e + i, v0);
      store(e + i + kLanes, v1);
      s0 = s0 + v0;
      s1 = s1 + v1;
    }
    if (i < vn) {
      V v = softmax_exp(load_half(src + i) - mv);
      store(e + i, v);
      s0 = s0 + v;
    }
    float total = reduce_add(s0 + s1);
    for (i = vn; i < len; ++i) total += (e[i] = float(std::exp(double(half_to_float(src[i]) - mx))));
    const float scale = 1.0f / total;
    const V sv = set1(scale);
    for (i = 0; i < vn; i += kLanes) store_half(dst + i, load(e + i) * sv);
    for (i = vn; i < len; ++i) dst[i] = float_to_half(e[i] * scale);
  }
}
