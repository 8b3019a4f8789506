// The vectorised scaled_dot_product_attention. A worker takes blocks of
// query rows of one batch entry; it converts that entry's keys (transposed,
// so that a score row is a run of vector products over keys) and values to
// fp32 once, then takes the rows four at a time and the keys a block at a
// time: the rows' scores of a block share every key load, each gets its
// mask, and an online softmax (a running maximum and sum per row, what was
// summed rescaled when the maximum grows) adds the block's weighted value
// rows to the row's fp32 accumulator. Neither an L x S matrix nor a whole
// score row is ever held. Lanes past S or EV are zero-padded, never stored.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/neural_engine/kernels/attention.h"
#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/simd_avx2.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace simd_avx2 {
#include "platform/neural_engine/kernels/vector_math.inl"
}  // namespace simd_avx2

namespace {

using namespace simd_avx2;
constexpr int64_t kRows = 4;        // query rows sharing each key load
constexpr int64_t kBlockRows = 32;  // query rows of one work unit
constexpr int64_t kKeyBlock = 256;  // keys scored at a time (a multiple of 8)

int64_t round8(int64_t v) { return (v + 7) / 8 * 8; }

template <class F>
float horizontal(V v, F f) {
  alignas(32) float lanes[8];
  store(lanes, v);
  float r = lanes[0];
  for (int i = 1; i < 8; ++i) r = f(r, lanes[i]);
  return r;
}

void to_floats(const void* src, DType dtype, int64_t offset, int64_t n, float* dst) {
  if (dtype == DType::fp16) load_half_tile(static_cast<const uint16_t*>(src) + offset, dst, size_t(n));
  else std::memcpy(dst, static_cast<const float*>(src) + offset, size_t(n) * 4);
}

class Worker {
 public:
  Worker(const AttentionDims& m, const AttentionOperands& o)
      : m_(m), o_(o), ps_(round8(m.S)), pev_(round8(m.EV)), scale_(float(1.0 / std::sqrt(double(m.E)))),
        keys_(size_t(m.E * ps_), 0.0f), values_(size_t(m.S * pev_), 0.0f), query_(size_t(kRows * m.E), 0.0f),
        scores_(size_t(kRows * kKeyBlock)), acc_(size_t(kRows * pev_)), line_(size_t(std::max(m.E, pev_))) {}

  // Query rows [l0, l1) of batch entry b.
  void run(int64_t b, int64_t l0, int64_t l1) {
    if (b != loaded_) load_entry(b);
    for (int64_t l = l0; l < l1; l += kRows) {
      const int64_t rows = std::min(kRows, l1 - l);
      for (int64_t i = 0; i < rows; ++i) to_floats(o_.query, o_.dtype, (b * m_.L + l + i) * m_.E, m_.E, &query_[size_t(i * m_.E)]);
      std::fill(top_, top_ + kRows, -INFINITY);
      std::fill(sum_, sum_ + kRows, 0.0f);
      // Causal rows see no key past the last of them.
      const int64_t end = o_.causal ? std::min(m_.S, l + rows) : m_.S;
      for (int64_t k0 = 0; k0 < end; k0 += kKeyBlock) {
        const int64_t n = std::min(kKeyBlock, end - k0);
        score_block(k0, round8(n));
        for (int64_t i = 0; i < rows; ++i) absorb(b, l + i, i, k0, n);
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

  // scores_[i][j] = q_i . k_(k0 + j) / sqrt(E) for the kRows rows of query_
  // and the keys of one block (pn of them, a whole number of vectors).
  void score_block(int64_t k0, int64_t pn) {
    const float* q = query_.data();
    for (int64_t j = 0; j < pn; j += 8) {
      V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0;
      for (int64_t e = 0; e < m_.E; ++e) {
        V k = loadu(&keys_[size_t(e * ps_ + k0 + j)]);
        a0 = fmadd(set1(q[e]), k, a0);
        a1 = fmadd(set1(q[m_.E + e]), k, a1);
        a2 = fmadd(set1(q[2 * m_.E + e]), k, a2);
        a3 = fmadd(set1(q[3 * m_.E + e]), k, a3);
      }
      V sc = set1(scale_);
      storeu(&scores_[size_t(j)], a0 * sc);
      storeu(&scores_[size_t(kKeyBlock + j)], a1 * sc);
      storeu(&scores_[size_t(2 * kKeyBlock + j)], a2 * sc);
      storeu(&scores_[size_t(3 * kKeyBlock + j)], a3 * sc);
    }
  }

  // Takes the n scores of keys [k0, k0 + n) into row i's running softmax:
  // the mask, then exponentials against the running maximum, rescaling what
  // was summed so far when the maximum grows.
  void absorb(int64_t b, int64_t l, int64_t i, int64_t k0, int64_t n) {
    float* sc = &scores_[size_t(i * kKeyBlock)];
    if (o_.mask) {
      const int64_t at = b * o_.mask_strides[0] + l * o_.mask_strides[1];
      for (int64_t j = 0; j < n; ++j) {
        float mv = read_float(o_.mask, o_.mask_dtype, at + (k0 + j) * o_.mask_strides[2]);
        sc[j] = o_.mask_dtype == DType::boolean ? (mv != 0 ? sc[j] : -INFINITY) : sc[j] + mv;
      }
    }
    if (o_.causal)
      for (int64_t j = std::max<int64_t>(0, l + 1 - k0); j < n; ++j) sc[j] = -INFINITY;
    const int64_t pn = round8(n);
    std::fill(sc + n, sc + pn, -INFINITY);  // padded keys weigh nothing
    V top_v = set1(-INFINITY);
    for (int64_t j = 0; j < pn; j += 8) top_v = max_second(top_v, loadu(sc + j));
    const float top = std::max(top_[i], horizontal(top_v, [](float x, float y) { return std::max(x, y); }));
    if (top == -INFINITY) return;  // every key so far masked: nothing to add yet
    // A single -inf score weighs exactly 0 (vexp alone would clamp it).
    V sum_v = set1(0.0f);
    for (int64_t j = 0; j < pn; j += 8) {
      V x = loadu(sc + j) - set1(top);
      V e = select(eq(x, set1(-INFINITY)), set1(0.0f), vexp(x));
      storeu(sc + j, e);
      sum_v = sum_v + e;
    }
    // What was summed shrinks by exp(old maximum - new); a row's first keys
    // start from zero instead (most rows at short S see one block only).
    const bool first = top_[i] == -INFINITY;
    const float rescale = first ? 0.0f : std::exp(top_[i] - top);
    top_[i] = top;
    sum_[i] = sum_[i] * rescale + horizontal(sum_v, [](float x, float y) { return x + y; });
    const V r = set1(rescale);
    float* acc = &acc_[size_t(i * pev_)];
    const float* v0 = &values_[size_t(k0 * pev_)];
    int64_t c0 = 0;
    for (; c0 + 64 <= pev_; c0 += 64) {  // 64 value columns in eight registers
      float* a = acc + c0;
      V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      if (!first) {
        a0 = loadu(a) * r, a1 = loadu(a + 8) * r, a2 = loadu(a + 16) * r, a3 = loadu(a + 24) * r;
        a4 = loadu(a + 32) * r, a5 = loadu(a + 40) * r, a6 = loadu(a + 48) * r, a7 = loadu(a + 56) * r;
      }
      for (int64_t j = 0; j < n; ++j) {
        V w = set1(sc[j]);
        const float* v = v0 + j * pev_ + c0;
        a0 = fmadd(w, loadu(v), a0);
        a1 = fmadd(w, loadu(v + 8), a1);
        a2 = fmadd(w, loadu(v + 16), a2);
        a3 = fmadd(w, loadu(v + 24), a3);
        a4 = fmadd(w, loadu(v + 32), a4);
        a5 = fmadd(w, loadu(v + 40), a5);
        a6 = fmadd(w, loadu(v + 48), a6);
        a7 = fmadd(w, loadu(v + 56), a7);
      }
      storeu(a, a0), storeu(a + 8, a1), storeu(a + 16, a2), storeu(a + 24, a3);
      storeu(a + 32, a4), storeu(a + 40, a5), storeu(a + 48, a6), storeu(a + 56, a7);
    }
    for (; c0 < pev_; c0 += 8) {
      V a = first ? set1(0.0f) : loadu(acc + c0) * r;
      for (int64_t j = 0; j < n; ++j) a = fmadd(set1(sc[j]), loadu(v0 + j * pev_ + c0), a);
      storeu(acc + c0, a);
    }
  }

  // Row i's weighted sum over its exponentials' sum. A row whose every key
  // is masked has summed nothing (its accumulator was never written): NaN,
  // as 0 / 0 in the definition gives.
  void finish_row(int64_t b, int64_t l, int64_t i) {
    const V sum = set1(sum_[i]);
    const float* acc = &acc_[size_t(i * pev_)];
    if (top_[i] == -INFINITY) std::fill(line_.begin(), line_.begin() + pev_, NAN);
    else for (int64_t c0 = 0; c0 < pev_; c0 += 8) storeu(&line_[size_t(c0)], loadu(acc + c0) / sum);
    const int64_t at = (b * m_.L + l) * m_.EV;
    if (o_.dtype == DType::fp16) store_half_tile(line_.data(), static_cast<uint16_t*>(o_.out) + at, size_t(m_.EV));
    else std::memcpy(static_cast<float*>(o_.out) + at, line_.data(), size_t(m_.EV) * 4);
  }

  const AttentionDims& m_;
  const AttentionOperands& o_;
  const int64_t ps_, pev_;  // S and EV padded to whole vectors
  const float scale_;
  std::vector<float> keys_, values_, query_, scores_, acc_, line_;
  float top_[kRows], sum_[kRows];  // per row: the running maximum and sum of exponentials
  int64_t loaded_ = -1;
};

}  // namespace

void attention_fast(const AttentionDims& m, const AttentionOperands& o) {
  const int64_t blocks = (m.L + kBlockRows - 1) / kBlockRows;
  parallel_for(size_t(m.batch * blocks), 1, [&](size_t begin, size_t end) {
    Worker worker(m, o);
    for (size_t u = begin; u < end; ++u) {
      int64_t b = int64_t(u) / blocks, l0 = int64_t(u) % blocks * kBlockRows;
      worker.run(b, l0, std::min(m.L, l0 + kBlockRows));
    }
  });
}

}  // namespace vorn::neural_engine
