// The geometry of a convolution step, shared by the conv kernel's paths: the
// reference loop, the register tiles (conv_direct.h) and the kernel for one
// input channel per output (conv_depthwise.cpp). Both direct paths read the
// input as fp32 planes with the padding written out as zeros, so that no
// inner loop tests a bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

// Three spatial slots; a conv of spatial rank s fills the last s, and the
// leading ones are 1 (a 1-D conv is a 3-D one of depth and height 1).
struct ConvShape {
  int64_t n, cin, cout, groups, s;
  int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1}, pad[3] = {0, 0, 0}, after[3] = {0, 0, 0}, dil[3] = {1, 1, 1};
  int64_t in_size() const { return in[0] * in[1] * in[2]; }
  int64_t out_size() const { return out[0] * out[1] * out[2]; }
  int64_t k_size() const { return k[0] * k[1] * k[2]; }
  int64_t cin_g() const { return cin / groups; }
  int64_t cout_g() const { return cout / groups; }
  // The padded input's dims and one channel's plane of them.
  int64_t padded(int i) const { return in[i] + pad[i] + after[i]; }
  int64_t plane() const { return padded(0) * padded(1) * padded(2); }
  // The input is already the columns: every output position reads its own input position.
  bool pointwise() const {
    return k_size() == 1 && in_size() == out_size() && stride[0] * stride[1] * stride[2] == 1 && pad[0] == 0 &&
           pad[1] == 0 && pad[2] == 0;
  }
};

ConvShape conv_shape(const Plan& plan, const PlanStep& step);

// The input as the fast paths read it: per channel, fp32 planes with the
// padding written out, split by the strides of the last two dims into
// phases (phase (a, b) holds the padded values at rows = a and columns = b
// modulo the strides). A tap then reads every output position of a row at
// adjacent values, whatever the stride, and the rows of a band (below) are
// one flat run of pitch `wq`: output (o1, o2) at o1 * wq + o2, the
// positions with o2 >= cols computed and dropped.
//
// The planes hold a window: the depth slices that one output depth reads
// and the rows that a band of `rows` output rows reads, so that the thread
// computing the band fills them itself and finds them in its own cache.
// With `cols` short of the output's width, the window holds only the
// columns that a run of `cols` output columns reads, so that the rows of a
// 1-D conv, too few to go round the threads, can be shared out by columns.
struct ConvPlanes {
  int64_t rows;        // output rows of a band
  int64_t cols;        // output columns of a column run
  int64_t hq, wq;      // one phase's rows and columns in the window
  int64_t phase;       // hq * wq
  int64_t depth;       // stride[1] * stride[2] phases: one padded depth slice
  int64_t slices;      // padded depth slices one output depth reads
  int64_t channel;     // slices * depth
  int64_t run;         // flat positions of a whole band: (rows - 1) * wq + cols
  // Beyond the last channel, room for reads past the last run (the tile
  // kernels' last register block).
  static constexpr int64_t kSlack = 64;
  int64_t bands(const ConvShape& c) const { return (c.out[1] + rows - 1) / rows; }
  int64_t col_runs(const ConvShape& c) const { return (c.out[2] + cols - 1) / cols; }
  // The columns of the run from output column col0, the last run possibly short.
  int64_t cols_of(const ConvShape& c, int64_t col0) const { return std::min(cols, c.out[2] - col0); }
  // The flat positions of band `band` and the column run from col0.
  int64_t run_of(const ConvShape& c, int64_t band, int64_t col0) const {
    return (std::min(rows, c.out[1] - band * rows) - 1) * wq + cols_of(c, col0);
  }
};
// cols at or past out[2] (the default) is the whole width.
ConvPlanes conv_planes(const ConvShape& c, int64_t rows, int64_t cols = INT64_MAX);

// Where tap t (input channel of the group, then kernel offsets) reads,
// from the group's first channel and the run's first position.
std::vector<int64_t> conv_tap_offsets(const ConvShape& c, const ConvPlanes& p);

// The window of output depth o0, the band from output row row0 and the
// column run from output column col0 over channels [first, first + count)
// of image n of x (fp16 or fp32) into dst (count * p.channel values, every
// one written), followed by kSlack zeros.
void fill_window(const void* x, DType dtype, const ConvShape& c, const ConvPlanes& p, int64_t n, int64_t o0,
                 int64_t row0, int64_t col0, int64_t first, int64_t count, float* dst);

}  // namespace vorn::neural_engine
