// Tiles 0-3 hold a 32 x 32 block of C (fp32, 2 x 2 tiles of 16 x 16); tiles
// 4-5 an A block's hi or lo rows, 6-7 a B block's hi or lo columns. One
// TDPBF16PS takes 16 cycles and every C tile receives one in four, so the
// four products of a block run back to back without waiting on each other.
// GCC 12's AVX-512 headers start some vectors deliberately undefined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "platform/neural_engine/kernels/gemm/tiles_amx.h"

#include <immintrin.h>

namespace vorn::neural_engine::gemm {
namespace {

// Every tile 16 rows of 64 bytes.
struct alignas(64) TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t bytes_per_row[16] = {64, 64, 64, 64, 64, 64, 64, 64};
  uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};
// In memory, not built on the stack: GCC 12 drops stores that only
// LDTILECFG reads.
const TileConfig kTileConfig;

inline void load_a(const uint8_t* tiles) {
  _tile_loadd(4, tiles, 64);
  _tile_loadd(5, tiles + 1024, 64);
}

inline void load_b(const uint8_t* tiles) {
  _tile_loadd(6, tiles, 64);
  _tile_loadd(7, tiles + 1024, 64);
}

// C's four tiles += the two A tiles times the two B tiles.
inline void products() {
  _tile_dpbf16ps(0, 4, 6);
  _tile_dpbf16ps(1, 4, 7);
  _tile_dpbf16ps(2, 5, 6);
  _tile_dpbf16ps(3, 5, 7);
}

// One k-block: (hi, hi), (hi, lo), (lo, lo), (lo, hi), so that each change
// of operand reloads two tiles, not four.
inline void step_products(const uint8_t* a, const uint8_t* b) {
  load_a(a);
  load_b(b);
  products();
  load_b(b + 2048);
  products();
  load_a(a + 2048);
  products();
  load_b(b);
  products();
}

// 16 values as fp32 bit patterns of their hi and lo bf16 parts (low halves
// zero); `bad` collects the lanes that hold an infinity or a NaN.
inline void split(__m512 v, __m512i* hi, __m512i* lo, __mmask16* bad) {
  const __m512i bits = _mm512_castps_si512(v), exponent = _mm512_set1_epi32(0x7F800000);
  *bad |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(bits, exponent), exponent);
  // Round to nearest even at bit 16.
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_add_epi32(bits, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF)));
  *hi = _mm512_and_si512(rounded, _mm512_set1_epi32(int(0xFFFF0000u)));
  // Exact: the remainder has at most 3 significant bits.
  *lo = _mm512_castps_si512(_mm512_sub_ps(v, _mm512_castsi512_ps(*hi)));
}

inline void store_halves(__m512i bits, uint8_t* dst) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtepi32_epi16(_mm512_srli_epi32(bits, 16)));
}

// Steps 2r (low half of each 32-bit lane) and 2r + 1 (high half) of 16 columns.
inline void store_pairs(__m512i even, __m512i odd, uint8_t* dst) {
  const __m512i pairs = _mm512_or_si512(_mm512_srli_epi32(even, 16),
                                        _mm512_and_si512(odd, _mm512_set1_epi32(int(0xFFFF0000u))));
  _mm512_storeu_si512(dst, pairs);
}

}  // namespace

void configure_tiles() { _tile_loadconfig(&kTileConfig); }

void release_tiles() { _tile_release(); }

void tile_product(int64_t blocks, const uint8_t* a, const uint8_t* b, float* c, int64_t ldc, bool accumulate,
                  const uint8_t* ahead) {
  const int64_t stride = ldc * 4;
  float* lower = c + 16 * ldc;
  if (accumulate) {
    _tile_loadd(0, c, stride);
    _tile_loadd(1, c + 16, stride);
    _tile_loadd(2, lower, stride);
    _tile_loadd(3, lower + 16, stride);
  } else {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  }
  for (int64_t s = 0; s < blocks; ++s) {
    step_products(a + s * kTileBlockBytes, b + s * kTileBlockBytes);
    if (ahead)
      for (int line = 0; line < 16; ++line) _mm_prefetch(reinterpret_cast<const char*>(ahead + s * 1024 + line * 64), _MM_HINT_T1);
  }
  _tile_stored(0, c, stride);
  _tile_stored(1, c + 16, stride);
  _tile_stored(2, lower, stride);
  _tile_stored(3, lower + 16, stride);
}

namespace {

// Row i of a block's 32 x 32 values, 16 at a time: from fp32 values laid out
// as the split functions take them, or from fp16 rows read in place (`used`
// rows of `count` values, zeros past them).
struct FloatRows {
  const float* values;
  __m512 operator()(int i, int half) const { return _mm512_loadu_ps(values + i * 32 + half * 16); }
};

struct HalfRows {
  const uint16_t* first;
  int64_t stride;
  int used;
  __mmask16 mask[2];

  HalfRows(const uint16_t* f, int64_t s, int u, int count) : first(f), stride(s), used(u) {
    mask[0] = __mmask16(count >= 16 ? 0xFFFF : (1u << count) - 1);
    mask[1] = __mmask16(count >= 32 ? 0xFFFF : count <= 16 ? 0 : (1u << (count - 16)) - 1);
  }
  __m512 operator()(int i, int half) const {
    if (i >= used) return _mm512_setzero_ps();
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask[half], first + i * stride + half * 16));
  }
};

template <class Rows>
bool split_rows(const Rows& rows, uint8_t* block) {
  __mmask16 bad = 0;
  for (int r = 0; r < kTileLanes; ++r)
    for (int half = 0; half < 2; ++half) {
      __m512i hi, lo;
      split(rows(r, half), &hi, &lo, &bad);
      store_halves(hi, block + r * 64 + half * 32);
      store_halves(lo, block + 2048 + r * 64 + half * 32);
    }
  return bad == 0;
}

template <class Rows>
bool split_pairs(const Rows& rows, uint8_t* block) {
  __mmask16 bad = 0;
  for (int r = 0; r < kTileSteps / 2; ++r)
    for (int tile = 0; tile < 2; ++tile) {
      __m512i even_hi, even_lo, odd_hi, odd_lo;
      split(rows(2 * r, tile), &even_hi, &even_lo, &bad);
      split(rows(2 * r + 1, tile), &odd_hi, &odd_lo, &bad);
      store_pairs(even_hi, odd_hi, block + tile * 1024 + r * 64);
      store_pairs(even_lo, odd_lo, block + 2048 + tile * 1024 + r * 64);
    }
  return bad == 0;
}

}  // namespace

bool split_a_block(const float* values, uint8_t* block) { return split_rows(FloatRows{values}, block); }
bool split_b_block(const float* values, uint8_t* block) { return split_pairs(FloatRows{values}, block); }

bool split_a_block(const uint16_t* rows, int64_t stride, int used, int count, uint8_t* block) {
  return split_rows(HalfRows(rows, stride, used, count), block);
}

bool split_b_block(const uint16_t* rows, int64_t stride, int used, int count, uint8_t* block) {
  return split_pairs(HalfRows(rows, stride, used, count), block);
}

}  // namespace vorn::neural_engine::gemm
