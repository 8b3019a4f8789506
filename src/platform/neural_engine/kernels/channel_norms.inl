// Column softmax and layer norm over the V/M operations of simd_avx2.h or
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

// Pass 1 sums x - x0 and its square per column (x0 the column's first value,
// which keeps the variance from cancelling); pass 2 writes the result row by
// row.
inline void layer_norm_columns(const uint16_t* in, uint16_t* out, int64_t len, int64_t inner, int64_t cols, float eps,
                               const float* gamma, const float* beta) {
  alignas(64) float center[kNormCols], scale[kNormCols];
  alignas(64) float first[kNormCols], sum[kNormCols], squares[kNormCols];
  const V inv = set1(1.0f / float(len));
  for (int64_t v = 0; v < cols; v += kLanes) {
    store(first + v, load_half(in + v));
    store(sum + v, set1(0.0f));
    store(squares + v, set1(0.0f));
  }
  // Row by row over the whole block of columns: each row is one contiguous
  // run, where walking a column pair down all rows would touch a new page
  // per row (rows lie S values apart) and defeat the prefetcher.
  for (int64_t r = 0; r < len; ++r) {
    const uint16_t* row = in + r * inner;
    for (int64_t v = 0; v < cols; v += kLanes) {
      V d = load_half(row + v) - load(first + v);
      store(sum + v, load(sum + v) + d);
      store(squares + v, fmadd(d, d, load(squares + v)));
    }
  }
  for (int64_t v = 0; v < cols; v += kLanes) {
    V mean = load(sum + v) * inv;
    V var = max_second(set1(0.0f), load(squares + v) * inv - mean * mean);
    store(center + v, load(first + v) + mean);
    store(scale + v, set1(1.0f) / vsqrt(var + set1(eps)));
  }
  for (int64_t r = 0; r < len; ++r) {
    V g = set1(gamma ? gamma[r] : 1.0f), bt = set1(beta ? beta[r] : 0.0f);
    for (int64_t v = 0; v < cols; v += kLanes) {
      V y = (load_half(in + r * inner + v) - load(center + v)) * load(scale + v);
      store_half(out + r * inner + v, fmadd(y, g, bt));
    }
  }
}

// Layer norm along contiguous rows of `len` values (the channels-last
// layout): the same shifted sums, in vectors along the row, then the result.
inline void layer_norm_rows(const uint16_t* in, uint16_t* out, int64_t rows, int64_t len, float eps, const float* gamma,
                            const float* beta) {
  int64_t vn = len / kLanes * kLanes;
  alignas(64) float lanes_a[kLanes], lanes_b[kLanes];
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* src = in + r * len;
    uint16_t* dst = out + r * len;
    float x0 = half_to_float(src[0]);
    V shift = set1(x0), a = set1(0.0f), b = set1(0.0f);
    for (int64_t i = 0; i < vn; i += kLanes) {
      V d = load_half(src + i) - shift;
      a = a + d;
      b = fmadd(d, d, b);
    }
    store(lanes_a, a);
    store(lanes_b, b);
    float sa = 0, sb = 0;
    for (int l = 0; l < kLanes; ++l) sa += lanes_a[l], sb += lanes_b[l];
    for (int64_t i = vn; i < len; ++i) {
      float d = half_to_float(src[i]) - x0;
      sa += d;
      sb += d * d;
    }
    float mean = sa / float(len);
    float var = std::max(0.0f, sb / float(len) - mean * mean);
    float center = x0 + mean, scale = 1.0f / std::sqrt(var + eps);
    V c = set1(center), s = set1(scale);
    for (int64_t i = 0; i < vn; i += kLanes) {
      V y = (load_half(src + i) - c) * s;
      if (gamma) y = y * loadu(gamma + i);
      if (beta) y = y + loadu(beta + i);
      store_half(dst + i, y);
    }
    for (int64_t i = vn; i < len; ++i) {
      float y = (half_to_float(src[i]) - center) * scale;
      if (gamma) y *= gamma[i];
      if (beta) y += beta[i];
      dst[i] = float_to_half(y);
    }
  }
}
