// The vectorised scaled_dot_product_attention, written once over the vector
// operations of simd_avx2.h or simd_avx512.h; included inside that namespace
// after vector_math.inl and the register-tile sizes kScoreRows (query rows
// of a score tile) and kValueVectors (value columns, in vectors, of a
// weighted-sum tile).
//
// A worker takes query rows of one batch entry; it converts that entry's
// keys (transposed, so that a score tile is a run of vector products over
// keys) and values to fp32 once, then takes the rows eight at a time and the
// keys a block at a time. Scores and weighted sums are register tiles that
// share every key, value and query load across rows and columns; between
// them each row gets its mask and an online softmax (a running maximum and
// sum, what was summed rescaled when the maximum grows). Neither an L x S
// matrix nor a whole score row is ever held. Lanes past S or EV are
// zero-padded, never stored.

namespace {

constexpr int64_t kRows = 8;        // query rows scored and weighed together
constexpr int64_t kKeyBlock = 256;  // keys scored at a time (a multiple of two vectors)
constexpr int kValueRows = 4;       // rows of a weighted-sum tile

int64_t whole_vectors(int64_t v) { return (v + kLanes - 1) / kLanes * kLanes; }

template <class F>
float horizontal(V v, F f) {
  alignas(64) float lanes[kLanes];
  store(lanes, v);
  float r = lanes[0];
  for (int i = 1; i < kLanes; ++i) r = f(r, lanes[i]);
  return r;
}

void to_floats(const void* src, DType dtype, int64_t offset, int64_t n, float* dst) {
  if (dtype == DType::fp16) load_half_tile(static_cast<const uint16_t*>(src) + offset, dst, size_t(n));
  else std::memcpy(dst, static_cast<const float*>(src) + offset, size_t(n) * 4);
}

// sc[r][c * kLanes + lane] = scale * q_r . keys (C vectors of them from kt)
// for R query rows (q: row r at q + r * e_count; kt: step e at kt + e * ldk).
template <int R, int C>
void score_tile(const float* q, int64_t e_count, const float* kt, int64_t ldk, float scale, float* sc) {
  V acc[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) acc[r][c] = set1(0.0f);
  for (int64_t e = 0; e < e_count; ++e) {
    V k[C];
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) k[c] = loadu(kt + e * ldk + c * kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      V qv = set1(q[r * e_count + e]);
#pragma GCC unroll 2
      for (int c = 0; c < C; ++c) acc[r][c] = fmadd(qv, k[c], acc[r][c]);
    }
  }
  const V s = set1(scale);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int c = 0; c < C; ++c) storeu(sc + r * kKeyBlock + c * kLanes, acc[r][c] * s);
}

// acc[r] = acc[r] * rescale[r] + sum_j w[r][j] * v[j] over n value rows, for
// kValueRows rows and CV vectors of value columns (acc rows and v rows ld apart).
template <int CV>
void value_tile(const float* w, const float* v, int64_t ld, int64_t n, const float* rescale, float* acc) {
  V a[kValueRows][CV];
#pragma GCC unroll 4
  for (int r = 0; r < kValueRows; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < CV; ++c) a[r][c] = loadu(acc + r * ld + c * kLanes) * set1(rescale[r]);
  for (int64_t j = 0; j < n; ++j) {
    V vv[CV];
#pragma GCC unroll 4
    for (int c = 0; c < CV; ++c) vv[c] = loadu(v + j * ld + c * kLanes);
#pragma GCC unroll 4
    for (int r = 0; r < kValueRows; ++r) {
      V wr = set1(w[r * kKeyBlock + j]);
#pragma GCC unroll 4
      for (int c = 0; c < CV; ++c) a[r][c] = fmadd(wr, vv[c], a[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kValueRows; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < CV; ++c) storeu(acc + r * ld + c * kLanes, a[r][c]);
}

class Worker {
 public:
  Worker(const AttentionDims& m, const AttentionOperands& o)
      : m_(m), o_(o), ps_(whole_vectors(m.S)), pev_(whole_vectors(m.EV)), scale_(float(1.0 / std::sqrt(double(m.E)))),
        keys_(size_t(m.E * ps_), 0.0f), values_(size_t(m.S * pev_), 0.0f), query_(size_t(kRows * m.E), 0.0f),
        scores_(size_t(kRows * kKeyBlock)), acc_(size_t(kRows * pev_)), line_(size_t(std::max(m.E, pev_))) {}

  // Query rows [l0, l1) of batch entry b.
  void run(int64_t b, int64_t l0, int64_t l1) {
    if (b != loaded_) load_entry(b);
    for (int64_t l = l0; l < l1; l += kRows) {
      const int64_t rows = std::min(kRows, l1 - l);
      for (int64_t i = 0; i < rows; ++i) to_floats(o_.query, o_.dtype, (b * m_.L + l + i) * m_.E, m_.E, &query_[size_t(i * m_.E)]);
      std::fill(query_.begin() + rows * m_.E, query_.end(), 0.0f);
      std::fill(top_, top_ + kRows, -INFINITY);
      std::fill(sum_, sum_ + kRows, 0.0f);
      std::fill(acc_.begin(), acc_.end(), 0.0f);
      // Causal rows see no key past the last of them.
      const int64_t end = o_.causal ? std::min(m_.S, l + rows) : m_.S;
      for (int64_t k0 = 0; k0 < end; k0 += kKeyBlock) {
        const int64_t n = std::min(kKeyBlock, end - k0);
        score_block(k0, whole_vectors(n));
        for (int64_t i = 0; i < kRows; ++i) weigh(b, l + i, i, i < rows, k0, n);
        for (int64_t i = 0; i < rows; i += kValueRows) sum_values(i, k0, n);
      }
      for (int64_t i = 0; i < rows; ++i) finish_row(b, l + i, i);
    }
  }

 private:
  void load_entry(int64_t b) {
    for (int64_t s = 0; s < m_.S; ++s) {
      to_floats(o_.key, o_.dtype, (b * m_.S + s) * m_.E, m_.E, line_.data());
      for (int64_t e = 0; e < m_.E; ++e) keys_[size_t(e * ps_ + s)] = line_[size_t(e)];
      to_floats(o_.value, o_.dtype, (b * m_.S + s) * m_.EV, m_.EV, &values_[size_t(s * pev_)]);
    }
    loaded_ = b;
  }

  // Scores of the kRows rows of query_ against keys [k0, k0 + pn), pn a
  // whole number of vectors.
  void score_block(int64_t k0, int64_t pn) {
    for (int64_t r = 0; r < kRows; r += kScoreRows) {
      const float* q = &query_[size_t(r * m_.E)];
      float* sc = &scores_[size_t(r * kKeyBlock)];
      int64_t j = 0;
      for (; j + 2 * kLanes <= pn; j += 2 * kLanes)
        score_tile<kScoreRows, 2>(q, m_.E, &keys_[size_t(k0 + j)], ps_, scale_, sc + j);
      if (j < pn) score_tile<kScoreRows, 1>(q, m_.E, &keys_[size_t(k0 + j)], ps_, scale_, sc + j);
    }
  }

  // Turns row i's n scores of keys [k0, k0 + n) into weights against its
  // running maximum: the mask, then the exponentials, with rescale_[i] the
  // factor for what the row has summed so far. A row past the tile's rows
  // weighs nothing.
  void weigh(int64_t b, int64_t l, int64_t i, bool live, int64_t k0, int64_t n) {
    float* sc = &scores_[size_t(i * kKeyBlock)];
    const int64_t pn = whole_vectors(n);
    if (o_.mask && live) {
      const int64_t at = b * o_.mask_strides[0] + l * o_.mask_strides[1];
      for (int64_t j = 0; j < n; ++j) {
        float mv = read_float(o_.mask, o_.mask_dtype, at + (k0 + j) * o_.mask_strides[2]);
        sc[j] = o_.mask_dtype == DType::boolean ? (mv != 0 ? sc[j] : -INFINITY) : sc[j] + mv;
      }
    }
    if (o_.causal)
      for (int64_t j = std::max<int64_t>(0, l + 1 - k0); j < n; ++j) sc[j] = -INFINITY;
    std::fill(sc + n, sc + pn, -INFINITY);  // padded keys weigh nothing
    V top_v = set1(-INFINITY);
    for (int64_t j = 0; j < pn; j += kLanes) top_v = max_second(top_v, loadu(sc + j));
    const float top = std::max(top_[i], horizontal(top_v, [](float x, float y) { return std::max(x, y); }));
    if (!live || top == -INFINITY) {  // nothing to add yet
      std::fill(sc, sc + pn, 0.0f);
      rescale_[i] = live ? 1.0f : 0.0f;
      return;
    }
    // A single -inf score weighs exactly 0 (vexp alone would clamp it).
    V sum_v = set1(0.0f);
    for (int64_t j = 0; j < pn; j += kLanes) {
      V x = loadu(sc + j) - set1(top);
      V e = select(eq(x, set1(-INFINITY)), set1(0.0f), vexp(x));
      storeu(sc + j, e);
      sum_v = sum_v + e;
    }
    // What was summed shrinks by exp(old maximum - new): 0 for a row's first keys.
    rescale_[i] = std::exp(top_[i] - top);
    top_[i] = top;
    sum_[i] = sum_[i] * rescale_[i] + horizontal(sum_v, [](float x, float y) { return x + y; });
  }

  // Rows [i, i + kValueRows) of acc_ take the weighted value rows [k0, k0 + n).
  void sum_values(int64_t i, int64_t k0, int64_t n) {
    const float* w = &scores_[size_t(i * kKeyBlock)];
    const float* v = &values_[size_t(k0 * pev_)];
    for (int64_t c0 = 0; c0 < pev_; c0 += kValueVectors * kLanes) {
      float* acc = &acc_[size_t(i * pev_ + c0)];
      switch (std::min<int64_t>(kValueVectors, (pev_ - c0) / kLanes)) {
        case 1: value_tile<1>(w, v + c0, pev_, n, rescale_ + i, acc); break;
        case 2: value_tile<2>(w, v + c0, pev_, n, rescale_ + i, acc); break;
        case 3: value_tile<3>(w, v + c0, pev_, n, rescale_ + i, acc); break;
        default: value_tile<kValueVectors>(w, v + c0, pev_, n, rescale_ + i, acc); break;
      }
    }
  }

  // Row i's weighted sum over its exponentials' sum. A row whose every key
  // is masked has summed nothing: NaN, as 0 / 0 in the definition gives.
  void finish_row(int64_t b, int64_t l, int64_t i) {
    const V sum = set1(sum_[i]);
    const float* acc = &acc_[size_t(i * pev_)];
    if (top_[i] == -INFINITY) std::fill(line_.begin(), line_.begin() + pev_, NAN);
    else for (int64_t c0 = 0; c0 < pev_; c0 += kLanes) storeu(&line_[size_t(c0)], loadu(acc + c0) / sum);
    const int64_t at = (b * m_.L + l) * m_.EV;
    if (o_.dtype == DType::fp16) store_half_tile(line_.data(), static_cast<uint16_t*>(o_.out) + at, size_t(m_.EV));
    else std::memcpy(static_cast<float*>(o_.out) + at, line_.data(), size_t(m_.EV) * 4);
  }

  const AttentionDims& m_;
  const AttentionOperands& o_;
  const int64_t ps_, pev_;  // S and EV padded to whole vectors
  const float scale_;
  std::vector<float> keys_, values_, query_, scores_, acc_, line_;
  float top_[kRows], sum_[kRows], rescale_[kRows];  // per row: running maximum and sum; this block's rescale
  int64_t loaded_ = -1;
};

}  // namespace

void attention_rows(const AttentionDims& m, const AttentionOperands& o) {
  // A unit is a block of one entry's query rows: whole entries when there are
  // enough of them to keep every worker busy, as each worker converts the
  // keys and values of every entry it touches.
  const int64_t want = int64_t(4 * parallel_width());
  const int64_t splits = std::clamp<int64_t>((want + m.batch - 1) / m.batch, 1, (m.L + kRows - 1) / kRows);
  const int64_t block = (m.L + splits - 1) / splits;
  const int64_t step = (block + kRows - 1) / kRows * kRows;
  const int64_t blocks = (m.L + step - 1) / step;
  parallel_for(size_t(m.batch * blocks), 1, [&](size_t begin, size_t end) {
    Worker worker(m, o);
    for (size_t u = begin; u < end; ++u) {
      int64_t b = int64_t(u) / blocks, l0 = int64_t(u) % blocks * step;
      worker.run(b, l0, std::min(m.L, l0 + step));
    }
  });
}
