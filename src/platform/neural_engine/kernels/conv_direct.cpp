// The direct conv's driver: the work is split over the worker pool by bands
// of output rows (and by weight blocks when the bands are few, and by runs
// of output columns when those are still too few); the thread that
// computes a band fills its window of the input, so the tiles read
// what their own core just wrote. Each tile is computed by the widest
// register tile the CPU has and written back through the stages.
#include "platform/neural_engine/kernels/conv_direct.h"

#include <algorithm>
#include <new>

#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/thread_scratch.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine {

namespace {

// Weight blocks whose tiles share one block of input channels' rows.
constexpr int64_t kGroup = 4;
// The input of a block of channels' rows for one tile, with kGroup tiles'
// weights and sums beside it, stays within L1.
constexpr int64_t kConvChannelBytes = 16 << 10;

}  // namespace

int64_t conv_weight_blocks(const ConvShape& c) { return (c.cout_g() + kConvBlock - 1) / kConvBlock; }

void pack_conv_weight(const void* w, DType dtype, const ConvShape& c, float* dst) {
  const int64_t blocks = conv_weight_blocks(c), taps = c.cin_g() * c.k_size();
  for (int64_t g = 0; g < c.groups; ++g)
    for (int64_t b = 0; b < blocks; ++b) {
      float* block = dst + (g * blocks + b) * taps * kConvBlock;
      for (int64_t r = 0; r < kConvBlock; ++r) {
        const int64_t co = b * kConvBlock + r;
        for (int64_t t = 0; t < taps; ++t)
          block[t * kConvBlock + r] = co < c.cout_g() ? read_float(w, dtype, (g * c.cout_g() + co) * taps + t) : 0.0f;
      }
    }
}

ConvTaps conv_tile_taps(const ConvShape& c, const std::vector<int64_t>& tap_offsets) {
  static constexpr int kRows[kConvRowKinds] = {1, 3, 5, 7};
  ConvTaps t;
  t.row_kind = 0;
  for (int k = 1; k < kConvRowKinds; ++k)
    if (c.k[2] == kRows[k]) t.row_kind = k;
  const int64_t row = kRows[t.row_kind];
  t.row = row;
  t.rows = int64_t(tap_offsets.size()) / row;
  // One input channel's rows read about row_bytes of a tile's input (each
  // row s2 phases, or fewer taps, of a tile's positions and the row's span).
  const int64_t channel_rows = t.rows / c.cin_g();
  const int64_t row_bytes = std::min(row, c.stride[2]) * (kConvRun + (row - 1) * c.dil[2] / c.stride[2] + 1) * 4;
  const int64_t most = std::max<int64_t>(1, kConvChannelBytes / (channel_rows * row_bytes));
  const int64_t blocks = (c.cin_g() + most - 1) / most;
  t.block_rows = (c.cin_g() + blocks - 1) / blocks * channel_rows;
  for (int64_t j = 0; j < row; ++j) t.step.push_back(tap_offsets[size_t(j)] - tap_offsets[0]);
  for (int64_t r = 0; r < t.rows; ++r) t.row_offset.push_back(tap_offsets[size_t(r * row)]);
  return t;
}

namespace {

// A rough count of the slowest thread's cycles when the bands have `rows`
// rows, the column runs `cols` columns and the weight blocks go in `parts`:
// the tiles' multiplies at two vectors a cycle, a run's last tile its lanes
// rounded up (one vector's at a quarter more, for its weights are loaded for
// fewer multiplies), and each item's window written at 4 bytes a cycle (as
// measured: its input is read from the caller's cache).
double split_cycles(const ConvShape& c, int64_t rows, int64_t cols, int64_t parts, int64_t width, int64_t lanes,
                    int64_t threads) {
  const ConvPlanes p = conv_planes(c, rows, cols);
  const int64_t blocks = conv_weight_blocks(c), per_part = (blocks + parts - 1) / parts;
  const int64_t full = p.run / width * width, tail = p.run - full;
  double positions = double(full);
  if (tail > 0) positions += double((tail + lanes - 1) / lanes * lanes) * (tail <= lanes ? 1.25 : 1.0);
  const double tile = positions * double(per_part * kConvBlock * c.cin_g() * c.k_size()) / double(2 * lanes);
  const double fill = double(c.cin_g() * p.channel);
  const int64_t items = c.groups * c.out[0] * p.bands(c) * p.col_runs(c) * parts;
  return double((items + threads - 1) / threads) * (tile + fill);
}

}  // namespace

ConvSplit conv_split(const ConvShape& c) {
  const int64_t lanes = wide_vectors() ? 16 : 8, width = wide_vectors() ? kConvRun : 24;
  const int64_t threads = int64_t(parallel_width()), blocks = conv_weight_blocks(c);
  ConvSplit best{c.out[1], 1, c.out[2]};
  double best_cycles = 0;
  int64_t best_items = 0;
  // Column runs only where bands of one row and parts of one block cannot
  // occupy the threads: elsewhere the split stays as it was.
  const int64_t most_runs = c.groups * c.out[0] * c.out[1] * blocks < threads ? std::min(c.out[2], 4 * threads) : 1;
  for (int64_t rows = 1; rows <= c.out[1]; ++rows) {
    const int64_t bands = (c.out[1] + rows - 1) / rows;
    if (rows > 1 && (c.out[1] + rows - 2) / (rows - 1) == bands) continue;  // same bands, longer runs
    int64_t last_runs = 0;
    for (int64_t k = 1; k <= most_runs; ++k) {
      // Runs of whole vectors, so that only the last run has a short tile.
      const int64_t cols = k == 1 ? c.out[2] : ((c.out[2] + k - 1) / k + lanes - 1) / lanes * lanes;
      const int64_t runs = (c.out[2] + cols - 1) / cols;
      if (runs == last_runs) continue;
      last_runs = runs;
      for (int64_t parts = 1; parts <= std::min(blocks, 4 * threads); ++parts) {
        // Parts of as many blocks as one part fewer would leave the last one empty.
        if (parts > 1 && (blocks + parts - 2) / (parts - 1) == (blocks + parts - 1) / parts) continue;
        const double cycles = split_cycles(c, rows, cols, parts, width, lanes, threads);
        const int64_t items = c.groups * c.out[0] * bands * runs * parts;
        // Within a percent, the finer split: a thread held up elsewhere leaves less behind.
        if (best_items == 0 || cycles < best_cycles * 0.99 ||
            (cycles <= best_cycles * 1.01 && items > best_items)) {
          best = {rows, parts, cols};
          best_cycles = cycles;
          best_items = items;
        }
      }
    }
  }
  return best;
}

float* conv_window(const ConvPlanes& p, int64_t channels) {
  // Kept up to 16 MB, a larger window freed by the next smaller request.
  thread_local ThreadScratch window(size_t(16) << 20);
  void* memory = window.get(size_t(channels * p.channel + ConvPlanes::kSlack) * 4);
  if (!memory) throw std::bad_alloc();
  return static_cast<float*>(memory);
}

void conv_direct(const ConvShape& c, const ConvPlanes& p, int64_t parts, const ConvTaps& taps, const void* x,
                 DType x_dtype, const float* weight, int64_t n, const ConvTarget& out) {
  const ConvTileKernel& kernel = wide_vectors() ? conv_tile_avx512() : conv_tile_avx2();
  const int64_t width = kernel.lanes * kernel.max_vectors;
  const int64_t blocks = conv_weight_blocks(c), tap_count = c.cin_g() * c.k_size(), cin_g = c.cin_g();
  const ConvTileFn* tiles = kernel.tile[taps.row_kind];
  // Work items (g, o0, band, column run, part), each filling its own window.
  const int64_t bands = p.bands(c), col_runs = p.col_runs(c), spatial = c.groups * c.out[0] * bands * col_runs;
  const int64_t per_part = (blocks + parts - 1) / parts;
  parallel_for(size_t(spatial * parts), 1, [&](size_t begin, size_t end) {
    alignas(64) float acc[kGroup * kConvBlock * kConvRun];
    float* window = conv_window(p, cin_g);
    for (int64_t item = int64_t(begin); item < int64_t(end); ++item) {
      const int64_t part = item % parts, col_run = item / parts % col_runs;
      const int64_t band = item / (parts * col_runs) % bands, o0 = item / (parts * col_runs * bands) % c.out[0];
      const int64_t g = item / (parts * col_runs * bands * c.out[0]);
      const int64_t row0 = band * p.rows, col0 = col_run * p.cols, run = p.run_of(c, band, col0);
      fill_window(x, x_dtype, c, p, n, o0, row0, col0, g * cin_g, cin_g, window);
      const int64_t b_end = std::min(blocks, (part + 1) * per_part);
      for (int64_t p0 = 0; p0 < run; p0 += width) {
        const int64_t count = std::min(width, run - p0);
        const ConvTileFn tile = tiles[(count + kernel.lanes - 1) / kernel.lanes - 1];
        for (int64_t b0 = part * per_part; b0 < b_end; b0 += kGroup) {
          const int64_t b1 = std::min(b_end, b0 + kGroup);
          for (int64_t r0 = 0; r0 < taps.rows; r0 += taps.block_rows)
            for (int64_t b = b0; b < b1; ++b)
              tile(std::min(taps.block_rows, taps.rows - r0), taps.row_offset.data() + r0, taps.step.data(),
                   window + p0, weight + ((g * blocks + b) * tap_count + r0 * taps.row) * kConvBlock,
                   acc + (b - b0) * kConvBlock * kConvRun, r0 > 0);
          for (int64_t b = b0; b < b1; ++b) {
            const int64_t rows = std::min<int64_t>(kConvBlock, c.cout_g() - b * kConvBlock);
            conv_write_tile(c, p, acc + (b - b0) * kConvBlock * kConvRun, kConvRun, rows,
                            g * c.cout_g() + b * kConvBlock, p0, count, o0, row0, col0, n, out);
          }
        }
      }
    }
  });
}

}  // namespace vorn::neural_engine
