// The vectorised scaled_dot_product_attention. A worker takes blocks of
// query rows of one batch entry; it converts that entry's keys (transposed,
// so that a score row is a run of vector products over keys) and values to
// fp32 once, then takes the rows four at a time: their scores share every
// key load, each score row gets its mask, its maximum subtracted and its
// exponentials, and the weighted sum of value rows is kept in registers
// across the keys. Lanes past S or EV are zero-padded and never stored.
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
        scores_(size_t(kRows * ps_)), line_(size_t(std::max(m.E, pev_))) {}

  // Query rows [l0, l1) of batch entry b.
  void run(int64_t b, int64_t l0, int64_t l1) {
    if (b != loaded_) load_entry(b);
    for (int64_t l = l0; l < l1; l += kRows) {
      const int64_t rows = std::min(kRows, l1 - l);
      for (int64_t i = 0; i < rows; ++i) to_floats(o_.query, o_.dtype, (b * m_.L + l + i) * m_.E, m_.E, &query_[size_t(i * m_.E)]);
      score_rows();
      for (int64_t i = 0; i < rows; ++i) finish_row(b, l + i, &scores_[size_t(i * ps_)]);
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

  // scores_[i][s] = q_i . k_s / sqrt(E) for the kRows rows of query_.
  void score_rows() {
    const float* q = query_.data();
    for (int64_t s0 = 0; s0 < ps_; s0 += 8) {
      V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0;
      for (int64_t e = 0; e < m_.E; ++e) {
        V k = loadu(&keys_[size_t(e * ps_ + s0)]);
        a0 = fmadd(set1(q[e]), k, a0);
        a1 = fmadd(set1(q[m_.E + e]), k, a1);
        a2 = fmadd(set1(q[2 * m_.E + e]), k, a2);
        a3 = fmadd(set1(q[3 * m_.E + e]), k, a3);
      }
      V sc = set1(scale_);
      storeu(&scores_[size_t(s0)], a0 * sc);
      storeu(&scores_[size_t(ps_ + s0)], a1 * sc);
      storeu(&scores_[size_t(2 * ps_ + s0)], a2 * sc);
      storeu(&scores_[size_t(3 * ps_ + s0)], a3 * sc);
    }
  }

  // Mask, softmax and the weighted sum of values for query row l.
  void finish_row(int64_t b, int64_t l, float* sc) {
    if (o_.mask) {
      const int64_t at = b * o_.mask_strides[0] + l * o_.mask_strides[1];
      for (int64_t s = 0; s < m_.S; ++s) {
        float mv = read_float(o_.mask, o_.mask_dtype, at + s * o_.mask_strides[2]);
        sc[s] = o_.mask_dtype == DType::boolean ? (mv != 0 ? sc[s] : -INFINITY) : sc[s] + mv;
      }
    }
    std::fill(sc + m_.S, sc + ps_, -INFINITY);  // padded keys weigh nothing
    V top_v = set1(-INFINITY);
    for (int64_t s0 = 0; s0 < ps_; s0 += 8) top_v = max_second(top_v, loadu(sc + s0));
    const float top = horizontal(top_v, [](float x, float y) { return std::max(x, y); });
    // All -inf: -inf - -inf is NaN and so is the row, as the definition gives;
    // a single -inf score weighs exactly 0 (vexp alone would clamp it).
    V sum_v = set1(0.0f);
    for (int64_t s0 = 0; s0 < ps_; s0 += 8) {
      V x = loadu(sc + s0) - set1(top);
      V e = select(eq(x, set1(-INFINITY)), set1(0.0f), vexp(x));
      storeu(sc + s0, e);
      sum_v = sum_v + e;
    }
    const V sum = set1(horizontal(sum_v, [](float x, float y) { return x + y; }));
    int64_t c0 = 0;
    for (; c0 + 64 <= pev_; c0 += 64) {  // 64 value columns in eight registers
      V a0 = set1(0.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      for (int64_t s = 0; s < m_.S; ++s) {
        V w = set1(sc[s]);
        const float* v = &values_[size_t(s * pev_ + c0)];
        a0 = fmadd(w, loadu(v), a0);
        a1 = fmadd(w, loadu(v + 8), a1);
        a2 = fmadd(w, loadu(v + 16), a2);
        a3 = fmadd(w, loadu(v + 24), a3);
        a4 = fmadd(w, loadu(v + 32), a4);
        a5 = fmadd(w, loadu(v + 40), a5);
        a6 = fmadd(w, loadu(v + 48), a6);
        a7 = fmadd(w, loadu(v + 56), a7);
      }
      float* out = &line_[size_t(c0)];
      storeu(out, a0 / sum), storeu(out + 8, a1 / sum), storeu(out + 16, a2 / sum), storeu(out + 24, a3 / sum);
      storeu(out + 32, a4 / sum), storeu(out + 40, a5 / sum), storeu(out + 48, a6 / sum), storeu(out + 56, a7 / sum);
    }
    for (; c0 < pev_; c0 += 8) {
      V acc = set1(0.0f);
      for (int64_t s = 0; s < m_.S; ++s) acc = fmadd(set1(sc[s]), loadu(&values_[size_t(s * pev_ + c0)]), acc);
      storeu(&line_[size_t(c0)], acc / sum);
    }
    const int64_t at = (b * m_.L + l) * m_.EV;
    if (o_.dtype == DType::fp16) store_half_tile(line_.data(), static_cast<uint16_t*>(o_.out) + at, size_t(m_.EV));
    else std::memcpy(static_cast<float*>(o_.out) + at, line_.data(), size_t(m_.EV) * 4);
  }

  const AttentionDims& m_;
  const AttentionOperands& o_;
  const int64_t ps_, pev_;  // S and EV padded to whole vectors
  const float scale_;
  std::vector<float> keys_, values_, query_, scores_, line_;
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
