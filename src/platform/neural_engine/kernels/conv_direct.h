// The direct conv: output tiles of kConvBlock output channels by a run of
// output positions held in registers over the taps of the group, reading a
// window of the phase planes (conv_shape.h) where each tap shifts the run,
// and the weights packed once in the order the tiles read them. Rounded once
// as the tile is written back through the conv's stages (conv_epilogue.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/conv_epilogue.h"
#include "platform/neural_engine/kernels/conv_shape.h"

namespace vorn::neural_engine {

inline constexpr int kConvBlock = 8;

// A register tile: acc[r * kConvRun + i] for r < kConvBlock and i < vectors *
// lanes is the sum over taps t of w[t * kConvBlock + r] * in[offset[t] + i].
// The taps come in rows of `row` taps along the kernel's last dim, whose
// offsets differ from the row's first by the same `step[j]` in every row
// (the rows' offsets in row_offset); a kernel for rows of 3, 5 or 7 keeps
// the steps in registers and reads one offset per row.
// With `add` the sums continue from acc's values (the taps of a block of
// input channels after those of the blocks before).
using ConvTileFn = void (*)(int64_t rows, const int64_t* row_offset, const int64_t* step, const float* in,
                            const float* w, float* acc, bool add);
inline constexpr int64_t kConvRun = 48;  // the widest tile's positions
inline constexpr int kConvRowKinds = 4;  // rows of 1, 3, 5 and 7 taps
struct ConvTileKernel {
  const char* name;
  int lanes;
  int max_vectors;
  ConvTileFn tile[kConvRowKinds][3];  // by row kind, then 1, 2 and 3 vectors of positions
};
const ConvTileKernel& conv_tile_avx2();
const ConvTileKernel& conv_tile_avx512();  // run it only where cpu_has_avx512()

// The weight [cout, cin_g, k...] (fp16 or fp32) as blocks of kConvBlock output
// channels of one group: w[((g * blocks + b) * taps + t) * kConvBlock + r],
// zero past the group's last channel.
int64_t conv_weight_blocks(const ConvShape& c);  // blocks per group
void pack_conv_weight(const void* w, DType dtype, const ConvShape& c, float* dst);

// The taps of a group as the tiles read them. A tile takes the rows of a
// block of input channels at a time (block_rows of them), so that the input
// those rows read stays in L1 while the tiles of several weight blocks read it.
struct ConvTaps {
  int row_kind;  // index into ConvTileKernel::tile
  int64_t row;   // taps a row
  int64_t rows, block_rows;
  std::vector<int64_t> row_offset, step;
};
ConvTaps conv_tile_taps(const ConvShape& c, const std::vector<int64_t>& tap_offsets);

// How the direct conv splits its work: bands of `rows` output rows (a
// band's last tile is partly wasted, its halo rows are filled twice), each
// band's weight blocks in `parts` (each part fills the band's window
// again), and, only where bands and parts are fewer than the threads (a
// 1-D conv of few output channels), each band's rows in runs of `cols`
// output columns (each run fills its own columns' window), chosen for the
// least time on the pool's threads.
struct ConvSplit {
  int64_t rows, parts, cols;
};
ConvSplit conv_split(const ConvShape& c);

// A thread's window of `channels` channels and its slack (ConvPlanes),
// its memory kept between calls.
float* conv_window(const ConvPlanes& p, int64_t channels);

// Image n of x (fp16 or fp32) through the tiles: each work item fills the
// window of its band, column run and group (fill_window) and runs its part
// of the weight blocks.
void conv_direct(const ConvShape& c, const ConvPlanes& p, int64_t parts, const ConvTaps& taps, const void* x,
                 DType x_dtype, const float* weight, int64_t n, const ConvTarget& out);

// Image n of x (fp16 or fp32) where every output channel reads one input
// channel (depthwise): weight is fp32 [cout x k_size], taps the offsets of
// the kernel's taps in one channel's window of all rows.
void conv_depthwise(const ConvShape& c, const ConvPlanes& p, const std::vector<int64_t>& taps, const void* x,
                    DType x_dtype, const float* weight, int64_t n, const ConvTarget& out);

}  // namespace vorn::neural_engine
