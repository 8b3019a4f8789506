// The tile units' products. Both operands are packed whole into 32 x 32
// blocks first (a constant once, into its TileForm), so that a value the
// split cannot carry (an infinity; a NaN goes the same way) sends the product
// to the FMA path before anything is written. Each worker then takes regions of C (up to 256 x 256,
// kept in L2 as fp32) and runs the k-steps through a region 128 at a time: a
// B block column stays in L1 while the region's A blocks stream from L2, the
// next pass's blocks are fetched into L2 meanwhile, and the region is written
// out (biases, one rounding) when done.
#include "platform/neural_engine/kernels/gemm/amx.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/neural_engine/kernels/gemm/output.h"
#include "platform/neural_engine/kernels/gemm/pack.h"
#include "platform/neural_engine/kernels/gemm/tiles_amx.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/thread_scratch.h"

namespace vorn::neural_engine::gemm {
namespace {

constexpr int64_t kRegionPanels = 8;  // a region of C: 8 x 8 blocks of 32 x 32
// k-blocks of one pass over a region: a B block column (16 KiB) stays in L1
// beside the A blocks streaming past it (twice that did not fit, and every
// load went to L2).
constexpr int64_t kDepthBlocks = 4;
constexpr int64_t kMinRows = 64, kMinColumns = 64, kMinDepth = 64;
constexpr double kMinSteps = double(1 << 21);  // multiply-adds
// A per-call operand whose packed form would be larger stays on the FMA path.
constexpr size_t kMaxFormBytes = size_t(512) << 20;
constexpr size_t kKeptFormBytes = size_t(32) << 20;

bool cpu_has_amx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool amx_bf16 = (d >> 22) & 1, amx_tile = (d >> 24) & 1;
  return amx_bf16 && amx_tile && cpu_has_avx512();
}

bool switched_off() {
  const char* value = secure_getenv("VORN_ENGINE_AMX");
  if (!value) return false;
  const std::string text = value;
  return text == "0" || text == "false" || text == "no";
}

// Linux gives a process the tile data (8 KiB more in every thread's saved
// state) only when asked.
bool tile_data_granted() {
  constexpr int kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr int kTileData = 18;               // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

// One operand seen as lanes (A: rows, B: columns) by k-steps.
struct Side {
  const Operand& operand;
  bool is_a;
  int64_t lanes, depth;

  int64_t panels() const { return (lanes + kTileLanes - 1) / kTileLanes; }
  int64_t steps() const { return (depth + kTileSteps - 1) / kTileSteps; }
  size_t form_bytes() const { return size_t(panels() * steps() * kTileBlockBytes); }
};

// Block (panel p, k-block q) of a view into values, the layout the split
// reads (A: values[lane * 32 + step], B: values[step * 32 + lane]); values
// past the matrix are left as they are (zero).
void read_view(const Side& s, int64_t p, int64_t q, float* values) {
  const MatrixView& v = s.operand.view;
  const int64_t l0 = p * kTileLanes, lanes = std::min<int64_t>(kTileLanes, s.lanes - l0);
  const int64_t k0 = q * kTileSteps, steps = std::min<int64_t>(kTileSteps, s.depth - k0);
  if (s.is_a)  // steps as the panel's lanes: each row's 32 steps land in one row of values
    pack_panels({v.data, v.dtype, v.col_stride, v.row_stride}, k0, steps, l0, lanes, kTileSteps, values);
  else
    pack_panels(b_source(v), l0, lanes, k0, steps, kTileLanes, values);
}

// The same block of a constant packed for the FMA kernels (panels of its own
// width, k-major).
void read_packed(const Side& s, int64_t p, int64_t q, float* values) {
  const PackedMatrix& m = *s.operand.packed;
  const int64_t w = m.width, l0 = p * kTileLanes, lanes = std::min<int64_t>(kTileLanes, s.lanes - l0);
  const int64_t k0 = q * kTileSteps, steps = std::min<int64_t>(kTileSteps, s.depth - k0);
  const int64_t first = l0 / w, count = (l0 + lanes - 1) / w - first + 1;
  if (w > 64) throw std::logic_error("gemm: packed panels wider than 64 lanes");
  alignas(64) float panels[(kTileLanes + 64) * kTileSteps];
  unpack_panels(m, first, count, k0, steps, panels);
  const int64_t lane_at = s.is_a ? kTileSteps : 1, step_at = s.is_a ? 1 : kTileLanes;
  for (int64_t i = 0; i < lanes; ++i) {
    const int64_t lane = l0 + i;
    const float* src = panels + (lane / w - first) * steps * w + lane % w;
    for (int64_t k = 0; k < steps; ++k) values[i * lane_at + k * step_at] = src[k * w];
  }
}

// A block's rows in place, when the view is fp16 with unit column stride:
// A's rows hold a block's k-steps side by side, B's rows its columns.
const uint16_t* half_rows(const Side& s, int64_t p, int64_t q) {
  const MatrixView& v = s.operand.view;
  if (s.operand.packed || v.dtype != DType::fp16 || v.col_stride != 1) return nullptr;
  const int64_t row = s.is_a ? p * kTileLanes : q * kTileSteps, col = s.is_a ? q * kTileSteps : p * kTileLanes;
  return static_cast<const uint16_t*>(v.data) + row * v.row_stride + col;
}

// Packs a side into blocks (panel p, k-block q at (p * steps + q) * 4 KiB);
// false when a value is infinite or NaN.
bool pack_form(const Side& s, uint8_t* form) {
  const int64_t steps = s.steps();
  std::atomic<bool> finite{true};
  parallel_for(size_t(s.panels() * steps), 8, [&](size_t begin, size_t end) {
    alignas(64) float values[kTileLanes * kTileSteps];
    for (size_t i = begin; i < end && finite.load(std::memory_order_relaxed); ++i) {
      const int64_t p = int64_t(i) / steps, q = int64_t(i) % steps;
      uint8_t* block = form + i * kTileBlockBytes;
      bool ok;
      if (const uint16_t* rows = half_rows(s, p, q)) {
        const MatrixView& v = s.operand.view;
        const int lanes = int(std::min<int64_t>(kTileLanes, s.lanes - p * kTileLanes));
        const int k_steps = int(std::min<int64_t>(kTileSteps, s.depth - q * kTileSteps));
        ok = s.is_a ? split_a_block(rows, v.row_stride, lanes, k_steps, block)
                    : split_b_block(rows, v.row_stride, k_steps, lanes, block);
      } else {
        std::memset(values, 0, sizeof values);
        if (s.operand.packed) read_packed(s, p, q, values);
        else read_view(s, p, q, values);
        ok = s.is_a ? split_a_block(values, block) : split_b_block(values, block);
      }
      if (!ok) finite.store(false, std::memory_order_relaxed);
    }
  });
  return finite.load();
}

// The side's blocks: a constant's own form (made on first use), else packed
// into `scratch` for this call. Null when the product cannot use them.
const uint8_t* form_of(const Side& s, ThreadScratch& scratch) {
  const PackedMatrix* packed = s.operand.packed;
  if (packed && packed->tiles) {
    TileForm& f = *packed->tiles;
    std::call_once(f.made, [&] {
      f.blocks = allocate_aligned<uint8_t>(s.form_bytes());
      if (!f.blocks) throw std::bad_alloc();
      f.finite = pack_form(s, f.blocks.get());
    });
    return f.finite ? f.blocks.get() : nullptr;
  }
  if (s.form_bytes() > kMaxFormBytes) return nullptr;
  auto* form = static_cast<uint8_t*>(scratch.get(s.form_bytes()));
  if (!form) throw std::bad_alloc();
  return pack_form(s, form) ? form : nullptr;
}

bool fp16_values(const Operand& op) { return (op.packed ? op.packed->dtype : op.view.dtype) == DType::fp16; }

// A rectangle of C in blocks: panels [p0, p0 + pn) of A by [q0, q0 + qn) of B.
struct Region {
  int64_t p0 = 0, q0 = 0, pn = 0, qn = 0;
};

// The bytes one pass over a region reads from memory (its A panels' and B
// panels' blocks of k-blocks [s0, s0 + sn)), handed out in runs to bring
// into L2 while the pass before runs: a block is a page, so the hardware
// prefetcher does not run from one into the next, and each first read of a
// block would wait on L3.
struct Ahead {
  const uint8_t *a = nullptr, *b = nullptr;
  int64_t panels_a = 0, panels = 0, stride = 0, chunk = 0, taken = 0;

  Ahead() = default;
  Ahead(const uint8_t* a_form, const uint8_t* b_form, int64_t steps, const Region& r, int64_t s0, int64_t sn)
      : a(a_form + (r.p0 * steps + s0) * kTileBlockBytes),
        b(b_form + (r.q0 * steps + s0) * kTileBlockBytes),
        panels_a(r.pn),
        panels(r.pn + r.qn),
        stride(steps * kTileBlockBytes),
        chunk(sn * kTileBlockBytes) {}

  // The next `bytes` to fetch, or null when all are out.
  const uint8_t* take(int64_t bytes) {
    const int64_t panel = taken / std::max<int64_t>(chunk, 1), within = taken % std::max<int64_t>(chunk, 1);
    if (panel >= panels) return nullptr;
    taken += bytes;
    return (panel < panels_a ? a + panel * stride : b + (panel - panels_a) * stride) + within;
  }
};

void run_regions(const Side& a, const Side& b, const uint8_t* a_form, const uint8_t* b_form, const Output& out) {
  const int64_t steps = a.steps(), row_panels = a.panels(), col_panels = b.panels();
  // Smaller regions for a small C, so that every worker gets some.
  int64_t side = kRegionPanels, col_regions, regions;
  for (;; side /= 2) {
    col_regions = (col_panels + side - 1) / side;
    regions = (row_panels + side - 1) / side * col_regions;
    if (side == 1 || regions >= int64_t(2 * parallel_width())) break;
  }
  constexpr int64_t ldc = kRegionPanels * kTileLanes;
  auto region = [&](int64_t t) {
    Region r;
    r.p0 = t / col_regions * side;
    r.q0 = t % col_regions * side;
    r.pn = std::min(side, row_panels - r.p0);
    r.qn = std::min(side, col_panels - r.q0);
    return r;
  };
  std::atomic<int64_t> next{0};
  parallel_for(parallel_width(), 1, [&](size_t, size_t) {
    thread_local ThreadScratch scratch(ThreadScratch::kKeepAll);
    auto* c = static_cast<float*>(scratch.get(size_t(ldc * ldc) * 4));
    if (!c) throw std::bad_alloc();
    configure_tiles();
    // The next region is claimed when the last pass over this one starts, so
    // that its first pass can be fetched meanwhile.
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed), claimed; t < regions; t = claimed) {
      const Region r = region(t);
      claimed = regions;
      for (int64_t s0 = 0; s0 < steps; s0 += kDepthBlocks) {
        const int64_t sn = std::min(kDepthBlocks, steps - s0);
        Ahead ahead;
        if (s0 + sn < steps) {
          ahead = Ahead(a_form, b_form, steps, r, s0 + sn, std::min(kDepthBlocks, steps - s0 - sn));
        } else {
          claimed = next.fetch_add(1, std::memory_order_relaxed);
          if (claimed < regions) ahead = Ahead(a_form, b_form, steps, region(claimed), 0, std::min(kDepthBlocks, steps));
        }
        for (int64_t q = 0; q < r.qn; ++q)
          for (int64_t p = 0; p < r.pn; ++p)
            tile_product(sn, a_form + ((r.p0 + p) * steps + s0) * kTileBlockBytes,
                         b_form + ((r.q0 + q) * steps + s0) * kTileBlockBytes, c + p * kTileLanes * ldc + q * kTileLanes,
                         ldc, s0 > 0, ahead.take(sn * 1024));
      }
      const int64_t r0 = r.p0 * kTileLanes, c0 = r.q0 * kTileLanes;
      write_block(out, c, ldc, r0, std::min(r.pn * kTileLanes, a.lanes - r0), c0,
                  std::min(r.qn * kTileLanes, b.lanes - c0));
    }
    release_tiles();
  });
}

}  // namespace

bool amx_usable() {
  static const bool usable = !switched_off() && cpu_has_amx() && tile_data_granted();
  return usable;
}

bool suits_tiles(int64_t m, int64_t k, int64_t n) {
  return m >= kMinRows && n >= kMinColumns && k >= kMinDepth && double(m) * double(n) * double(k) >= kMinSteps;
}

bool multiply_on_tiles(int64_t m, int64_t k, int64_t n, const Operand& a, const Operand& b, const Output& c) {
  if (m <= 0 || n <= 0 || k <= 0 || !fp16_values(a) || !fp16_values(b) || !amx_usable()) return false;
  thread_local ThreadScratch a_scratch(kKeptFormBytes), b_scratch(kKeptFormBytes);
  const Side as{a, true, m, k}, bs{b, false, n, k};
  const uint8_t* a_form = form_of(as, a_scratch);
  const uint8_t* b_form = a_form ? form_of(bs, b_scratch) : nullptr;
  if (a_form && b_form) run_regions(as, bs, a_form, b_form, c);
  a_scratch.trim();
  b_scratch.trim();
  return a_form && b_form;
}

}  // namespace vorn::neural_engine::gemm
