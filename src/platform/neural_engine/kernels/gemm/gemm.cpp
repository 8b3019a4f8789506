// Blocking and threading of the product core. Two ways to share the work:
// - many rows of C: B is packed once per column block (all of K) into a
//   buffer that every worker reads, and the workers take row blocks of C,
//   packing their own A blocks;
// - few rows of C (products with few tokens): A is packed once whole and the
//   workers take column ranges of C, packing each B panel as they reach it.
// A worker keeps its C block in fp32 until the last k-step, then writes it
// out (bias added, rounded once) while it is still in cache.
#include "platform/neural_engine/kernels/gemm/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/neural_engine/kernels/gemm/amx.h"
#include "platform/neural_engine/kernels/gemm/output.h"
#include "platform/neural_engine/kernels/gemm/pack.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/thread_scratch.h"

namespace vorn::neural_engine::gemm {
namespace {

constexpr int64_t kSharedBytes = int64_t(4) << 20;  // the shared packed operand of one block
constexpr int64_t kMaxColumns = 2048;               // columns of one worker's C block
constexpr int64_t kL2Bytes = int64_t(1) << 21;      // a core's L2 on the machines this is tuned on

int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// Per-thread scratch that grows on demand: 0 for A blocks, 1 for B panels, 2
// for C blocks, 3 for the operand that a caller packs for all its workers.
// Kept between products: a fresh block of megabytes costs a page fault per
// page on every call.
float* thread_buffer(int slot, int64_t floats) {
  thread_local ThreadScratch blocks[4] = {ThreadScratch(ThreadScratch::kKeepAll), ThreadScratch(ThreadScratch::kKeepAll),
                                          ThreadScratch(ThreadScratch::kKeepAll), ThreadScratch(ThreadScratch::kKeepAll)};
  void* block = blocks[slot].get(size_t(floats) * 4);
  if (!block) throw std::bad_alloc();
  return static_cast<float*>(block);
}

// Panels of one operand over a k-block: panel p's first step at base + p * stride.
struct Panels {
  const float* base;
  int64_t stride;
};

struct Problem {
  int64_t m, k, n;
  const Operand& a;
  const Operand& b;
  const Output& c;
  const MicroKernel& kernel;
  bool direct;  // C is written in place: fp32, unit column stride, no bias
  Panels a_whole{nullptr, 0};  // all of A packed ahead (step 0 of panel 0), when shared
};

// The A panels of rows [r0, r0 + rows) (r0 a multiple of mr) over [k0, k0 + kc).
Panels a_block(const Problem& pr, int64_t r0, int64_t rows, int64_t k0, int64_t kc) {
  const int mr = pr.kernel.mr;
  if (pr.a_whole.base) return {pr.a_whole.base + (r0 / mr) * pr.a_whole.stride + k0 * mr, pr.a_whole.stride};
  if (pr.a.packed) {
    int64_t stride;
    if (const float* p = packed_fp32(*pr.a.packed, k0, &stride)) return {p + (r0 / mr) * stride, stride};
    float* buf = thread_buffer(0, round_up(rows, mr) * kc);
    unpack_panels(*pr.a.packed, r0 / mr, (rows + mr - 1) / mr, k0, kc, buf);
    return {buf, kc * mr};
  }
  float* buf = thread_buffer(0, round_up(rows, mr) * kc);
  pack_panels(a_source(pr.a.view), r0, rows, k0, kc, mr, buf);
  return {buf, kc * mr};
}

// B's columns [c0, c0 + lanes) over [k0, k0 + kc) into panels of `width`.
void pack_b_panels(const Problem& pr, int64_t c0, int64_t lanes, int64_t k0, int64_t kc, int width, float* dst) {
  pack_panels(b_source(pr.b.view), c0, lanes, k0, kc, width, dst);
}

// The next k-block of a packed fp16 A, fetched into L2 a few lines between
// tiles, so that unpacking it finds it there: the packed weights are read
// from memory once per row block and k-block, in runs of a few KiB that the
// hardware prefetcher covers only partly.
struct Ahead {
  const uint8_t* base = nullptr;  // the block's first byte in panel 0
  int64_t panel_stride = 0, lines_per_panel = 0, lines = 0;
  int64_t issued = 0;
  int64_t panel = 0, line = 0;  // where `issued` points: counted, not divided out per line

  void fetch(int64_t count) {
    for (int64_t end = std::min(lines, issued + count); issued < end; ++issued) {
      _mm_prefetch(reinterpret_cast<const char*>(base + panel * panel_stride + line * 64), _MM_HINT_T1);
      if (++line == lines_per_panel) {
        line = 0;
        ++panel;
      }
    }
  }
};

Ahead next_a_block(const Problem& pr, int64_t r0, int64_t rows, int64_t k0, int64_t kc) {
  const PackedMatrix* packed = pr.a.packed;
  if (pr.a_whole.base || !packed || packed->dtype != DType::fp16 || k0 >= pr.k) return {};
  const int mr = pr.kernel.mr;
  Ahead ahead;
  ahead.panel_stride = packed->depth * mr * 2;
  ahead.base = packed->data.get() + (r0 / mr) * ahead.panel_stride + k0 * mr * 2;
  ahead.lines_per_panel = (kc * mr * 2 + 63) / 64;
  ahead.lines = ahead.lines_per_panel * ((rows + mr - 1) / mr);
  return ahead;
}

// Runs the tiles of rows [0, rows) x columns [0, cols) of a block into c;
// edge tiles go through a full-size tile on the stack. `ahead`, when given,
// is fetched in equal shares between the tiles. With `fetch_b` the next B
// panel is fetched into L2 in shares between the tiles of the current one:
// when the shared B is bigger than L2, a panel would otherwise come from L3
// while its first tile runs, and that tile would wait on it.
void macro_block(const Problem& pr, Panels a, Panels b, int64_t rows, int64_t cols, int64_t kc, float* c,
                 int64_t ldc, bool accumulate, Ahead* ahead = nullptr, bool fetch_b = false) {
  const int mr = pr.kernel.mr, nr = pr.kernel.nr;
  const int64_t row_tiles = (rows + mr - 1) / mr, tiles = row_tiles * ((cols + nr - 1) / nr);
  const int64_t share = ahead ? (ahead->lines - ahead->issued + tiles - 1) / tiles : 0;
  const int64_t b_lines = (kc * nr * 4 + 63) / 64, b_share = (b_lines + row_tiles - 1) / row_tiles;
  alignas(64) float edge[16 * 64];
  for (int64_t j = 0; j * nr < cols; ++j) {
    int64_t nc = std::min<int64_t>(nr, cols - j * nr);
    const bool has_next = fetch_b && (j + 1) * nr < cols;
    const char* b_next = has_next ? reinterpret_cast<const char*>(b.base + (j + 1) * b.stride) : nullptr;
    for (int64_t i = 0; i * mr < rows; ++i) {
      int64_t rc = std::min<int64_t>(mr, rows - i * mr);
      float* ct = c + i * mr * ldc + j * nr;
      if (ahead) ahead->fetch(share);
      for (int64_t l = i * b_share, end = b_next ? std::min(b_lines, l + b_share) : l; l < end; ++l)
        _mm_prefetch(b_next + l * 64, _MM_HINT_T1);
      if (rc == mr && nc == nr) {
        pr.kernel.tile(kc, a.base + i * a.stride, b.base + j * b.stride, ct, ldc, accumulate);
        continue;
      }
      for (int64_t r = 0; r < mr; ++r)
        for (int64_t q = 0; q < nr; ++q) edge[r * nr + q] = accumulate && r < rc && q < nc ? ct[r * ldc + q] : 0.0f;
      pr.kernel.tile(kc, a.base + i * a.stride, b.base + j * b.stride, edge, nr, true);
      for (int64_t r = 0; r < rc; ++r)
        for (int64_t q = 0; q < nc; ++q) ct[r * ldc + q] = edge[r * nr + q];
    }
  }
}

// Rows [r0, r0 + rows) x columns [c0, c0 + cols) of C over all of K; the B
// panels of a k-block come from `b_panels(k0, kc)`.
template <class BPanels>
void run_block(const Problem& pr, int64_t r0, int64_t rows, int64_t c0, int64_t cols, BPanels&& b_panels) {
  float* c;
  int64_t ldc;
  if (pr.direct) {
    c = static_cast<float*>(pr.c.data) + r0 * pr.c.row_stride + c0;
    ldc = pr.c.row_stride;
  } else {
    ldc = round_up(cols, pr.kernel.nr);
    c = thread_buffer(2, round_up(rows, pr.kernel.mr) * ldc);
  }
  for (int64_t k0 = 0; k0 < pr.k; k0 += pr.kernel.kc) {
    int64_t kc = std::min(pr.kernel.kc, pr.k - k0);
    Panels a = a_block(pr, r0, rows, k0, kc);
    Ahead ahead = next_a_block(pr, r0, rows, k0 + kc, std::min(pr.kernel.kc, pr.k - k0 - kc));
    b_panels(k0, kc, a, c, ldc, &ahead);
  }
  if (!pr.direct) write_block(pr.c, c, ldc, r0, rows, c0, cols);
}

// Many rows: B (all of K) packed once per column block and shared.
void split_rows(const Problem& pr) {
  const MicroKernel& kn = pr.kernel;
  const int mr = kn.mr, nr = kn.nr;
  int64_t block_cols = std::clamp<int64_t>(kSharedBytes / (pr.k * 4) / nr * nr, nr, kMaxColumns);
  block_cols = std::min(block_cols, round_up(pr.n, nr));
  int64_t packed_stride = 0;
  const float* packed = pr.b.packed ? packed_fp32(*pr.b.packed, 0, &packed_stride) : nullptr;
  float* shared = packed ? nullptr : thread_buffer(3, block_cols * pr.k);
  // With a single column panel every A panel is used once: convert it just
  // before its tile, so that it is read from L1 rather than from L2.
  int64_t row_panels = (pr.m + mr - 1) / mr, rows_per_block = pr.n <= nr ? 1 : std::max<int64_t>(kn.mc / mr, 1);
  for (int64_t c0 = 0; c0 < pr.n; c0 += block_cols) {
    int64_t cols = std::min(block_cols, pr.n - c0), panels = (cols + nr - 1) / nr;
    Panels whole{nullptr, pr.k * nr};
    if (packed) {
      whole.base = packed + (c0 / nr) * packed_stride;
    } else {
      parallel_for(size_t(panels), 8, [&](size_t begin, size_t end) {
        int64_t p0 = int64_t(begin), count = int64_t(end - begin);
        float* dst = shared + p0 * pr.k * nr;
        if (pr.b.packed) unpack_panels(*pr.b.packed, c0 / nr + p0, count, 0, pr.k, dst);
        else pack_b_panels(pr, c0 + p0 * nr, std::min(cols - p0 * nr, count * nr), 0, pr.k, nr, dst);
      });
      whole.base = shared;
    }
    const bool fetch_b = cols * pr.k * 4 > kL2Bytes / 2;
    // Each worker takes the next row block from a shared counter until none
    // is left, so a worker that starts late or is preempted leaves at most one
    // block for the others to wait on (fixed chunks left up to an eighth of
    // the product to one thread).
    std::atomic<int64_t> next{0};
    parallel_for(parallel_width(), 1, [&](size_t, size_t) {
      for (int64_t p; (p = next.fetch_add(rows_per_block, std::memory_order_relaxed)) < row_panels;) {
        int64_t r0 = p * mr, rows = std::min(rows_per_block * mr, pr.m - r0);
        run_block(pr, r0, rows, c0, cols, [&](int64_t k0, int64_t kc, Panels a, float* c, int64_t ldc, Ahead* ahead) {
          macro_block(pr, a, {whole.base + k0 * nr, whole.stride}, rows, cols, kc, c, ldc, k0 > 0, ahead, fetch_b);
        });
      }
    });
  }
}

// Few rows: A (a few panels) packed whole and shared; workers take column
// ranges and pack (or unpack) each B panel as they reach it.
void split_columns(Problem& pr) {
  const MicroKernel& kn = pr.kernel;
  const int mr = kn.mr, nr = kn.nr;
  int64_t stride = 0;
  if (pr.a.packed && packed_fp32(*pr.a.packed, 0, &stride)) {
    pr.a_whole = {packed_fp32(*pr.a.packed, 0, &stride), stride};
  } else {
    int64_t panels = (pr.m + mr - 1) / mr;
    float* shared = thread_buffer(3, panels * mr * pr.k);
    if (pr.a.packed) unpack_panels(*pr.a.packed, 0, panels, 0, pr.k, shared);
    else pack_panels(a_source(pr.a.view), 0, pr.m, 0, pr.k, mr, shared);
    pr.a_whole = {shared, pr.k * mr};
  }
  int64_t col_panels = (pr.n + nr - 1) / nr;
  parallel_for(size_t(col_panels), 4, [&](size_t begin, size_t end) {
    for (int64_t p = int64_t(begin); p < int64_t(end); p += kMaxColumns / nr) {
      int64_t c0 = p * nr, cols = std::min({kMaxColumns, (int64_t(end) - p) * nr, pr.n - c0});
      run_block(pr, 0, pr.m, c0, cols, [&](int64_t k0, int64_t kc, Panels a, float* c, int64_t ldc, Ahead*) {
        for (int64_t j = 0; j * nr < cols; ++j) {
          Panels b{nullptr, 0};
          int64_t b_stride;
          if (pr.b.packed && (b.base = packed_fp32(*pr.b.packed, k0, &b_stride))) {
            b.base += (p + j) * b_stride;
          } else {
            float* buf = thread_buffer(1, kc * nr);
            if (pr.b.packed) unpack_panels(*pr.b.packed, p + j, 1, k0, kc, buf);
            else pack_b_panels(pr, c0 + j * nr, std::min<int64_t>(nr, cols - j * nr), k0, kc, nr, buf);
            b.base = buf;
          }
          macro_block(pr, a, b, pr.m, std::min<int64_t>(nr, cols - j * nr), kc, c + j * nr, ldc, k0 > 0);
        }
      });
    }
  });
}

// Few columns with A packed ahead: B converted once to k-major fp32, then
// every worker streams its row panels of A through the narrow kernel once.
void split_narrow(const Problem& pr) {
  const PackedMatrix& a = *pr.a.packed;
  const int mr = pr.kernel.mr;
  const int n = int(pr.n);
  float* b = thread_buffer(3, pr.k * n);
  pack_b_panels(pr, 0, n, 0, pr.k, n, b);
  const size_t value_bytes = a.dtype == DType::fp16 ? 2 : 4;
  const int64_t row_panels = (pr.m + mr - 1) / mr;
  parallel_for(size_t(row_panels), 4, [&](size_t begin, size_t end) {
    alignas(64) float block[16 * kNarrowColumns];
    for (int64_t p = int64_t(begin); p < int64_t(end); ++p) {
      const uint8_t* panel = a.data.get() + size_t(p * a.depth * a.width) * value_bytes;
      pr.kernel.narrow(n, pr.k, panel, a.dtype, b, block);
      write_block(pr.c, block, n, p * mr, std::min<int64_t>(mr, pr.m - p * mr), 0, n);
    }
  });
}

void check_packed(const PackedMatrix* packed, int width, int64_t lanes, int64_t depth, const char* which) {
  if (packed && (packed->width != width || packed->lanes != lanes || packed->depth != depth))
    throw std::logic_error(std::string("gemm: packed ") + which + " does not fit this product or micro-kernel");
}

}  // namespace

PackedMatrix pack_a(const MatrixView& a, int64_t m, int64_t k, const MicroKernel& kernel) {
  PackedMatrix packed = pack_constant(a_source(a), m, k, kernel.mr);
  if (kernel.tile_units) packed.tiles = std::make_shared<TileForm>();
  return packed;
}

PackedMatrix pack_b(const MatrixView& b, int64_t k, int64_t n, const MicroKernel& kernel) {
  PackedMatrix packed = pack_constant(b_source(b), n, k, kernel.nr);
  if (kernel.tile_units) packed.tiles = std::make_shared<TileForm>();
  return packed;
}

void multiply(int64_t m, int64_t k, int64_t n, const Operand& a, const Operand& b, const Output& c,
              const MicroKernel& kernel) {
  if (m <= 0 || n <= 0) return;
  if (kernel.half_width && !b.packed && n <= kernel.half_width->nr) {
    multiply(m, k, n, a, b, c, *kernel.half_width);
    return;
  }
  check_packed(a.packed, kernel.mr, m, k, "A");
  check_packed(b.packed, kernel.nr, n, k, "B");
  bool direct = c.dtype == DType::fp32 && c.col_stride == 1 && !c.row_bias && !c.col_bias;
  Problem pr{m, k, n, a, b, c, kernel, direct && k > 0, {nullptr, 0}};
  if (k == 0) {
    // No steps: C is the bias alone.
    parallel_for(size_t(m), 16, [&](size_t begin, size_t end) {
      std::vector<float> zeros(size_t(std::min<int64_t>(n, kMaxColumns)), 0.0f);
      for (int64_t c0 = 0; c0 < n; c0 += kMaxColumns)
        for (size_t r = begin; r < end; ++r)
          write_block(pr.c, zeros.data(), 0, int64_t(r), 1, c0, std::min(kMaxColumns, n - c0));
    });
    return;
  }
  if (kernel.tile_units && suits_tiles(m, k, n) && multiply_on_tiles(m, k, n, a, b, c)) return;
  int64_t row_panels = (m + kernel.mr - 1) / kernel.mr;
  if (a.packed && !b.packed && n <= kNarrowColumns && kernel.narrow) split_narrow(pr);
  else if (row_panels >= int64_t(4 * parallel_width())) split_rows(pr);
  else split_columns(pr);
}

}  // namespace vorn::neural_engine::gemm
