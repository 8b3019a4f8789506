// The non-elementwise kernels against plain double loops: matmul and linear;
// reductions over any axes; softmax and layer_norm; and the data-movement
// operations (convolutions: conv_test.cpp).
#include "platform/engine/engine_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// Runs on fast and reference kernels; both must be within `ulps` of want.
void check_both(const std::string& text, const std::vector<std::vector<uint8_t>>& inputs, const WeightResolver& w,
                const std::vector<double>& want, double ulps, double absolute = 0) {
  // Each pass builds fresh RunOptions that differ only in `reference_kernels`, so both kernel
  // paths get the same weights and inputs. An ASSERT failure in the first pass returns from
  // check_both and skips the second.
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference kernels" : "fast kernels");
    RunOptions options;
    options.weights = w;
    options.load.reference_kernels = reference;
    auto out = run_program(text, inputs, options);
    ASSERT_EQ(out.size(), 1u);
    expect_fp16_near(out[0], want, ulps, absolute);
  }
}

// Each case gives the stored shapes of x and y (before any transpose) and the two transpose flags.
// The expected values come from a plain triple loop in double over the broadcast batches.
TEST(MatmulKernel, TransposesBatchesAndVectorsMatchDoubleLoops) {
  struct Case {
    std::vector<int64_t> x, y;
    bool tx, ty;
    int constant = 0;  // 1: x, 2: y is a constant (packed at load)
  };
  const std::vector<Case> cases = {
      {{5, 7}, {7, 3}, false, false}, {{7, 5}, {3, 7}, true, true},   {{2, 1, 4, 6}, {3, 6, 5}, false, false},
      {{6}, {6, 4}, false, false},    {{3, 4, 6}, {6}, false, false}, {{2, 5, 9}, {2, 8, 9}, false, true},
      // Constant weights: few rows (taken transposed), many rows, broadcast over batches, constant x.
      {{5, 7}, {7, 3}, false, false, 2}, {{7, 5}, {3, 7}, true, true, 2}, {{40, 9}, {9, 6}, false, false, 2},
      {{2, 5, 9}, {9, 4}, false, false, 2}, {{5, 7}, {3, 7}, false, true, 1},
      // Rows against a constant y taken transposed: y read transposed, whole 8 x 8 blocks
      // beside ragged ones, and more outputs than one pass of the product holds.
      {{3, 20, 16}, {12, 16}, false, true, 2}, {{1, 300, 3}, {3, 4100}, false, false, 2},
      // Past the rows taken transposed: the core's own split with y packed at load.
      {{600, 8}, {8, 10}, false, false, 2},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n));
    // Normalises the operands to matrices. A rank-1 x becomes a [1, k] row and a rank-1 y becomes
    // a [k, 1] column. Then the last two dimensions of any transposed operand are swapped, so xs
    // reads [..., m, k] and ys reads [..., k, n].
    std::vector<int64_t> xs = c.x, ys = c.y;
    bool xv = xs.size() == 1, yv = ys.size() == 1;
    if (xv) xs.insert(xs.begin(), 1);
    if (yv) ys.push_back(1);
    if (c.tx) std::swap(xs[xs.size() - 1], xs[xs.size() - 2]);
    if (c.ty) std::swap(ys[ys.size() - 1], ys[ys.size() - 2]);
    // For case {7, 5} x {3, 7} with both flags set, xs becomes [5, 7] and ys becomes [7, 3],
    // giving m = 5, k = 7, nn = 3.
    int64_t m = xs[xs.size() - 2], k = xs.back(), nn = ys.back();
    // The batch dimensions of the two operands are aligned from the right, a side with no
    // dimension at some place counts as 1, and the larger size wins. For {2, 1, 4, 6} x {3, 6, 5},
    // br = 2 and batch = [2, 3].
    size_t br = std::max(xs.size(), ys.size()) - 2;
    std::vector<int64_t> batch(br, 1);
    for (size_t i = 0; i < br; ++i) {
      int64_t dx = i + xs.size() - 2 >= br ? xs[i + xs.size() - 2 - br] : 1;
      int64_t dy = i + ys.size() - 2 >= br ? ys[i + ys.size() - 2 - br] : 1;
      batch[i] = std::max(dx, dy);
    }
    // A vector operand contributes no dimension to the output. So {6} x {6, 4} gives [4], {3, 4,
    // 6} x {6} gives [3, 4], and {2, 1, 4, 6} x {3, 6, 5} gives [2, 3, 4, 5].
    std::vector<int64_t> out = batch;
    if (!xv) out.push_back(m);
    if (!yv) out.push_back(nn);
    // Values are drawn from the stored element counts of c.x and c.y, not the reshaped xs and ys.
    // The seed changes with the case index.
    auto x = random_half(size_t(element_count(c.x)), 100, 3 + uint32_t(n));
    auto y = random_half(size_t(element_count(c.y)), 2, 9 + uint32_t(n));
    // Element (row, col) of a matrix operand, read from its storage (before
    // its transpose), with the batch index broadcast over its size-1 dimensions.
    auto stored = [&](const std::vector<uint16_t>& v, const std::vector<int64_t>& shape, bool transposed,
                      const std::vector<int64_t>& bi, int64_t row, int64_t col) {
      // Storage holds the transposed operand with row and column swapped. So for y stored as {3,
      // 7} with ty set, element (kk = 2, j = 1) reads row 1, col 2, which is index 2 + 1 * 7 = 9.
      if (transposed) std::swap(row, col);
      int64_t r = int64_t(shape.size()), idx = 0, stride = 1;
      idx += col * stride, stride *= shape[size_t(r - 1)];
      idx += row * stride, stride *= shape[size_t(r - 2)];
      // Batch dimensions of the operand are walked from the innermost outwards against bi from its
      // last entry. This right-aligns an operand of lower rank, and a size-1 dimension always
      // reads index 0, which is the broadcast.
      for (int64_t d = r - 3, bd = int64_t(br) - 1; d >= 0; --d, --bd) {
        idx += (shape[size_t(d)] == 1 ? 0 : bi[size_t(bd)]) * stride;
        stride *= shape[size_t(d)];
      }
      return double(half_to_float(v[size_t(idx)]));
    };
    auto xat = [&](const std::vector<int64_t>& bi, int64_t i, int64_t kk) {
      // A vector operand has no rows or batches, so element kk is read directly from its storage.
      return xv ? double(half_to_float(x[size_t(kk)])) : stored(x, c.x, c.tx, bi, i, kk);
    };
    auto yat = [&](const std::vector<int64_t>& bi, int64_t kk, int64_t j) {
      return yv ? double(half_to_float(y[size_t(kk)])) : stored(y, c.y, c.ty, bi, kk, j);
    };
    std::vector<double> want;
    std::vector<int64_t> bi(br, 0);
    // The batches are enumerated in row-major order, so `want` follows the output layout of batch
    // dimensions, then m, then n.
    for (int64_t b = 0; b < element_count(batch); ++b) {
      for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < nn; ++j) {
          double acc = 0;
          for (int64_t kk = 0; kk < k; ++kk) acc += xat(bi, i, kk) * yat(bi, kk, j);
          want.push_back(acc);
        }
      // Odometer step over the batch index: the last dimension moves fastest, and a dimension
      // carries into the one before it when it reaches its size.
      for (size_t d = br; d-- > 0;) {
        if (++bi[d] < batch[d]) break;
        bi[d] = 0;
      }
    }
    std::string body = std::string("        bool tx = const()[name=string(\"tx\"), val=bool(") + (c.tx ? "true" : "false") +
                       ")];\n        bool ty = const()[name=string(\"ty\"), val=bool(" + (c.ty ? "true" : "false") +
                       ")];\n        " + tensor_type("fp16", out) +
                       " z = matmul(transpose_x=tx, transpose_y=ty, x=x, y=y)[name=string(\"z\")];\n";
    // With no constant, both operands are function inputs. The tolerance is one ulp plus an
    // absolute 2e-2 for accumulated rounding.
    if (c.constant == 0) {
      std::string text = program(tensor_type("fp16", c.x) + " x, " + tensor_type("fp16", c.y) + " y", body, "z");
      check_both(text, {bytes_of(x), bytes_of(y)}, {}, want, 1.0, 2e-2);
      continue;
    }
    // The constant operand is declared by fp16_const from blob "c.bin", which the resolver
    // supplies. Only the other operand is passed as an input.
    bool cx = c.constant == 1;
    std::string text = program(cx ? tensor_type("fp16", c.y) + " y" : tensor_type("fp16", c.x) + " x",
                               fp16_const(cx ? "x" : "y", cx ? c.x : c.y, "c.bin") + body, "z");
    check_both(text, {bytes_of(cx ? y : x)}, resolver({{"c.bin", blob_file(fp16_payload(cx ? x : y))}}), want, 1.0, 2e-2);
  }
}

// linear computes x times the transpose of the [dout, din] weight, plus an optional [dout] bias,
// for each row of x.
TEST(LinearKernel, WeightAndBiasMatchDoubleLoops) {
  struct Case {
    std::vector<int64_t> x;
    int64_t dout;
    bool bias;
  };
  // Rows within the product taken transposed (ragged 8-row groups and output
  // runs, ranks 2 and 3, with and without bias) and past it (the weight as the
  // core's right operand).
  const std::vector<Case> cases = {{{2, 3, 10}, 7, true},  {{15, 3, 10}, 7, true},      {{1, 37, 24}, 300, true},
                                   {{36, 16}, 20, false}, {{40, 16}, 8, true}, {{1, 520, 12}, 9, true}};
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n));
    // All dimensions but the last are flattened into rows, so x {2, 3, 10} gives din = 10 and rows
    // = 6, and the output shape is {2, 3, 7}.
    const int64_t din = c.x.back(), dout = c.dout, rows = element_count(c.x) / din;
    auto x = random_half(size_t(rows * din), 100, 1 + uint32_t(n)), w = random_half(size_t(dout * din), 1, 2);
    auto b = random_half(size_t(dout), 1, 3);
    std::vector<double> want;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t o = 0; o < dout; ++o) {
        // The bias starts the accumulator, so it is added exactly once per output element.
        double acc = c.bias ? half_to_float(b[size_t(o)]) : 0.0;
        for (int64_t k = 0; k < din; ++k)
          acc += double(half_to_float(x[size_t(r * din + k)])) * half_to_float(w[size_t(o * din + k)]);
        want.push_back(acc);
      }
    std::vector<int64_t> ys = c.x;
    ys.back() = dout;
    // The bias constant and argument appear only when the case asks for them. The resolver still
    // supplies both blobs every time.
    std::string body = fp16_const("W", {dout, din}, "w.bin") + (c.bias ? fp16_const("B", {dout}, "b.bin") : "") +
                       "        " + tensor_type("fp16", ys) + " y = linear(" + (c.bias ? "bias=B, " : "") +
                       "weight=W, x=x)[name=string(\"y\")];\n";
    check_both(program(tensor_type("fp16", c.x) + " x", body, "y"), {bytes_of(x)},
               resolver({{"w.bin", blob_file(fp16_payload(w))}, {"b.bin", blob_file(fp16_payload(b))}}), want, 1.0, 2e-2);
  }
}

// Every reduction op runs on every axis set, with keep_dims on and off, over a [3, 4, 5, 40]
// input. The large input set skips reduce_prod.
TEST(ReductionKernels, AnyAxesWithAndWithoutKeptDims) {
  const std::vector<int64_t> shape{3, 4, 5, 40};
  auto small = random_half(size_t(element_count(shape)), 2, 5);
  for (auto& h : small)  // keep products finite
    if (std::fabs(half_to_float(h)) > 1.5f) h = float_to_half(half_to_float(h) / 2);
  // Large values whose sums still fit fp16 but not an fp16 accumulator.
  std::vector<uint16_t> large(small.size());
  // The large set is each small value times 1000.
  for (size_t i = 0; i < small.size(); ++i) large[i] = float_to_half(half_to_float(small[i]) * 1000);
  const std::vector<std::vector<int64_t>> axes_cases = {{1}, {-1}, {0, 2}, {1, 2}, {0, 1, 2, 3}, {3}};
  const char* const ops[] = {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod"};
  for (const auto* values : {&small, &large})
    for (const char* op : ops)
      for (const auto& axes : axes_cases)
        for (bool keep : {true, false}) {
          const std::vector<uint16_t>& x = *values;
          double scale = values == &large ? 1000 : 1;
          // Products of values scaled by 1000 would leave the fp16 range, so reduce_prod runs only
          // on the small set.
          if (scale > 1 && std::string(op) == "reduce_prod") continue;
          SCOPED_TRACE(std::string(op) + " axes " + std::to_string(axes.size()) + " first " + std::to_string(axes[0]) +
                       (keep ? " kept" : "") + (scale > 1 ? " large" : ""));
          std::vector<bool> reduced(4, false);
          // Negative axes count from the end, so -1 maps to 3.
          for (int64_t a : axes) reduced[size_t(a < 0 ? a + 4 : a)] = true;
          std::vector<int64_t> out;
          // Reduced dimensions are dropped, or kept as size 1 with keep_dims. Axes {0, 2} give [4,
          // 40], or [1, 4, 1, 40] when kept. Reducing all four axes without keeping gives an empty
          // shape, which is declared as a scalar fp16 below.
          for (size_t d = 0; d < 4; ++d)
            if (!reduced[d] || keep) out.push_back(reduced[d] ? 1 : shape[d]);
          // Each accumulator starts at the identity of its op: 1 for a product, 0 for a sum or
          // mean, and far below or above any fp16 value for max and min.
          std::vector<double> acc(size_t(element_count(out)), std::string(op) == "reduce_prod" ? 1.0 : 0.0);
          std::vector<int64_t> count(acc.size(), 0);
          std::string o = op;
          if (o == "reduce_max") std::fill(acc.begin(), acc.end(), -1e300);
          if (o == "reduce_min") std::fill(acc.begin(), acc.end(), 1e300);
          std::vector<int64_t> idx(4, 0);
          for (size_t i = 0; i < x.size(); ++i) {
            int64_t oi = 0;
            // The output index is built row-major over the dimensions that are not reduced. Kept
            // size-1 dimensions add nothing, so the same index serves both layouts. With axes {0,
            // 2}, element [2, 1, 3, 7] lands at 1 * 40 + 7 = 47.
            for (size_t d = 0; d < 4; ++d)
              if (!reduced[d]) oi = oi * shape[d] + idx[d];
            double v = half_to_float(x[i]);
            double& a = acc[size_t(oi)];
            a = o == "reduce_max" ? std::max(a, v) : o == "reduce_min" ? std::min(a, v) : o == "reduce_prod" ? a * v : a + v;
            ++count[size_t(oi)];
            // Odometer step over the input index, matching the row-major order of x.
            for (size_t d = 4; d-- > 0;) {
              if (++idx[d] < shape[d]) break;
              idx[d] = 0;
            }
          }
          // count equals the number of elements folded into each output, for example 3 * 5 = 15
          // for axes {0, 2}.
          if (o == "reduce_mean")
            for (size_t i = 0; i < acc.size(); ++i) acc[i] /= double(count[i]);
          std::string body = ints_const("ax", axes) + "        bool kd = const()[name=string(\"kd\"), val=bool(" +
                             (keep ? "true" : "false") + ")];\n        " +
                             (out.empty() ? std::string("fp16") : tensor_type("fp16", out)) + " y = " + op +
                             "(axes=ax, keep_dims=kd, x=x)[name=string(\"y\")];\n";
          // The absolute tolerance grows with the 1000 scale of the large set.
          check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)}, {}, acc, 1.0, 2e-3 * scale);
        }
}

// Moderate inputs, and large ones where a softmax without the max shift
// overflows and a one-pass variance cancels.
TEST(NormKernels, SoftmaxAnyAxisAndLayerNormOp) {
  const std::vector<int64_t> shape{2, 5, 3, 33};
  // The same seed is used at both ranges.
  for (float range : {6.0f, 30000.0f}) {
    SCOPED_TRACE("inputs within " + std::to_string(range));
    auto x = random_half(size_t(element_count(shape)), range, 8);
    for (int64_t axis : {0, 1, 3, -2}) {
      SCOPED_TRACE("softmax axis " + std::to_string(axis));
      // Softmax axes include the negative -2, which maps to axis 2.
      size_t a = size_t(axis < 0 ? axis + 4 : axis);
      std::vector<int64_t> st = contiguous(shape);
      std::vector<double> want(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // Steps back to the first element of this element's line along axis a by removing its
        // coordinate times the stride. For axis 1 (stride 99, size 5), i = 250 has coordinate 2
        // and base 52.
        int64_t base = int64_t(i) - ((int64_t(i) / st[a]) % shape[a]) * st[a];
        // The reference subtracts the line's maximum before exponentiating and works in double,
        // and it recomputes the line for every element.
        double m = -1e300, sum = 0;
        for (int64_t k = 0; k < shape[a]; ++k) m = std::max(m, double(half_to_float(x[size_t(base + k * st[a])])));
        for (int64_t k = 0; k < shape[a]; ++k) sum += std::exp(half_to_float(x[size_t(base + k * st[a])]) - m);
        want[i] = std::exp(half_to_float(x[i]) - m) / sum;
      }
      std::string body = "        int32 ax = const()[name=string(\"ax\"), val=int32(" + std::to_string(axis) + ")];\n        " +
                         tensor_type("fp16", shape) + " y = softmax(axis=ax, x=x)[name=string(\"y\")];\n";
      check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)}, {}, want, 1.0, 1e-7);
    }
    // layer_norm over the last two axes with gamma and beta.
    auto g = random_half(99, 2, 9), b = random_half(99, 1, 10);
    std::vector<double> want(x.size());
    // Axes -2 and 3 cover the trailing 3 x 33 = 99 contiguous values, so the 2 * 5 = 10 groups are
    // consecutive runs of 99.
    for (size_t group = 0; group < 10; ++group) {
      double mean = 0, var = 0;
      for (size_t k = 0; k < 99; ++k) mean += half_to_float(x[group * 99 + k]);
      mean /= 99;
      // The variance is taken about the mean computed in a first pass, not from the sum of
      // squares.
      for (size_t k = 0; k < 99; ++k) var += std::pow(half_to_float(x[group * 99 + k]) - mean, 2);
      var /= 99;
      for (size_t k = 0; k < 99; ++k)
        want[group * 99 + k] = (half_to_float(x[group * 99 + k]) - mean) / std::sqrt(var + 1e-5) * half_to_float(g[k]) +
                               half_to_float(b[k]);
    }
    std::string body = ints_const("ax", {-2, 3}) + fp16_const("G", {3, 33}, "g.bin") + fp16_const("B", {3, 33}, "b.bin") +
                       "        fp16 eps = const()[name=string(\"eps\"), val=fp16(0x1.5p-17)];\n        " +
                       tensor_type("fp16", shape) + " y = layer_norm(axes=ax, beta=B, epsilon=eps, gamma=G, x=x)[name=string(\"y\")];\n";
    check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)},
               resolver({{"g.bin", blob_file(fp16_payload(g))}, {"b.bin", blob_file(fp16_payload(b))}}), want, 1.0, 1e-3);
  }
}

// Softmax along the last axis, at both vector widths: rows of 70 values (a
// vector tail at each width) that hold -inf in their first and middle
// places, are wholly -inf (NaN, as the definition gives), hold +inf, a NaN in
// the tail, or span the fp16 range, where e^(x - max) underflows.
TEST(NormKernels, SoftmaxRowsWithInfinitiesAndNaN) {
  // Row 0 and rows 6 and 7 keep their random values.
  const int64_t rows = 8, len = 70;
  auto x = random_half(size_t(rows * len), 6, 31);
  auto at = [&](int64_t r, int64_t i) -> uint16_t& { return x[size_t(r * len + i)]; };
  at(1, 0) = at(1, 33) = float_to_half(-INFINITY);
  for (int64_t i = 0; i < len; ++i) at(2, i) = float_to_half(-INFINITY);
  at(3, 5) = float_to_half(INFINITY);
  at(4, len - 1) = float_to_half(NAN);
  // Every seventh value is 30000 and the rest climb by 1700 from -60000 to 57300. Most of them lie
  // so far below the row maximum that their exponentials are zero.
  for (int64_t i = 0; i < len; ++i) at(5, i) = float_to_half(float(i % 7 ? -60000 + 1700 * i : 30000));
  std::vector<double> want(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    // The maximum starts at -inf. A wholly -inf row keeps m = -inf, so each x - m is -inf minus
    // -inf, which is NaN. In row 3, +inf minus m is also NaN, so that row's sum and every value
    // become NaN.
    double m = -INFINITY, sum = 0;
    bool nan = false;
    for (int64_t i = 0; i < len; ++i) {
      // NaN is tracked separately because std::max(m, NaN) returns m, so a NaN would otherwise
      // drop out of the maximum.
      nan = nan || std::isnan(half_to_float(at(r, i)));
      m = std::max(m, double(half_to_float(at(r, i))));
    }
    for (int64_t i = 0; i < len; ++i) sum += std::exp(half_to_float(at(r, i)) - m);
    for (int64_t i = 0; i < len; ++i) want[size_t(r * len + i)] = nan ? NAN : std::exp(half_to_float(at(r, i)) - m) / sum;
  }
  const std::vector<int64_t> shape{1, rows, len};
  std::string body = "        int32 ax = const()[name=string(\"ax\"), val=int32(-1)];\n        " + tensor_type("fp16", shape) +
                     " y = softmax(axis=ax, x=x)[name=string(\"y\")];\n";
  for (bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "AVX2 width" : "widest");
    // The hold lives for this loop pass, so it covers both runs inside check_both. The trace names
    // the narrow pass as AVX2 width.
    HeldToAvx2 hold(narrow);
    check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)}, {}, want, 1.0, 1e-7);
  }
}

// Softmax and layer norm over the channels of [1, C, 1, S]: more channels
// than one block of rows, columns past a chunk and a vector tail. Softmax
// columns that are -inf in their first rows, wholly -inf (NaN, as the
// definition gives), or hold +inf; layer norm on values far from zero with a
// small spread, where a one-pass variance would cancel.
TEST(NormKernels, OverChannelsOfWideTensors) {
  // 37 channels and 16 * 17 + 5 = 277 columns, with softmax taken down each column across the
  // channels.
  const int64_t c = 37, s = 16 * 17 + 5;
  const std::vector<int64_t> shape{1, c, 1, s};
  auto x = random_half(size_t(c * s), 8, 21);
  for (int64_t ch = 0; ch < c; ++ch) {
    // Column 3 is -inf in channels 0 to 19. Column 4 is -inf in every channel, so its expected
    // values come out NaN as -inf minus -inf.
    if (ch < 20) x[size_t(ch * s + 3)] = float_to_half(-INFINITY);  // -inf through the first block
    x[size_t(ch * s + 4)] = float_to_half(-INFINITY);               // all -inf
  }
  // Column 6 holds +inf in channel 30. In the reference, its maximum is +inf, and inf minus inf
  // makes that whole column NaN.
  x[size_t(30 * s + 6)] = float_to_half(INFINITY);
  std::vector<double> want(x.size());
  for (int64_t col = 0; col < s; ++col) {
    double m = -INFINITY, sum = 0;
    for (int64_t ch = 0; ch < c; ++ch) m = std::max(m, double(half_to_float(x[size_t(ch * s + col)])));
    for (int64_t ch = 0; ch < c; ++ch) sum += std::exp(half_to_float(x[size_t(ch * s + col)]) - m);
    for (int64_t ch = 0; ch < c; ++ch) want[size_t(ch * s + col)] = std::exp(half_to_float(x[size_t(ch * s + col)]) - m) / sum;
  }
  std::string body = "        int32 ax = const()[name=string(\"ax\"), val=int32(1)];\n        " + tensor_type("fp16", shape) +
                     " y = softmax(axis=ax, x=x)[name=string(\"y\")];\n";
  check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)}, {}, want, 1.0, 1e-7);

  // The input is refilled with values near 1000. The first 100 columns spread by up to 4 and the
  // rest by up to 0.5. Near 1000 the fp16 spacing is 0.5, so those narrow columns hold very few
  // distinct values.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int64_t i = 0; i < c * s; ++i) x[size_t(i)] = float_to_half(1000.0f + u(rng) * (i % s < 100 ? 4.0f : 0.5f));
  // gamma and beta are indexed by channel, matching the single normalised axis 1.
  auto g = random_half(size_t(c), 2, 22), b = random_half(size_t(c), 1, 23);
  // Mean and variance are taken per column over the 37 channels, again in two passes.
  for (int64_t col = 0; col < s; ++col) {
    double mean = 0, var = 0;
    for (int64_t ch = 0; ch < c; ++ch) mean += half_to_float(x[size_t(ch * s + col)]);
    mean /= double(c);
    for (int64_t ch = 0; ch < c; ++ch) var += std::pow(half_to_float(x[size_t(ch * s + col)]) - mean, 2);
    var /= double(c);
    for (int64_t ch = 0; ch < c; ++ch)
      want[size_t(ch * s + col)] = (half_to_float(x[size_t(ch * s + col)]) - mean) / std::sqrt(var + 1e-5) *
                                       half_to_float(g[size_t(ch)]) + half_to_float(b[size_t(ch)]);
  }
  body = ints_const("ax", {1}) + fp16_const("G", {c}, "g.bin") + fp16_const("B", {c}, "b.bin") +
         "        fp16 eps = const()[name=string(\"eps\"), val=fp16(0x1.5p-17)];\n        " + tensor_type("fp16", shape) +
         " y = layer_norm(axes=ax, beta=B, epsilon=eps, gamma=G, x=x)[name=string(\"y\")];\n";
  check_both(program(tensor_type("fp16", shape) + " x", body, "y"), {bytes_of(x)},
             resolver({{"g.bin", blob_file(fp16_payload(g))}, {"b.bin", blob_file(fp16_payload(b))}}), want, 1.0, 2e-3);
}

// Each input value equals its own flat index, so every output element shows exactly which source
// element it came from. Integers up to 720 are exact in fp16.
TEST(LayoutKernels, TransposeReshapeConcatSliceMoveElementsExactly) {
  const std::vector<int64_t> shape{2, 3, 4, 5, 6};
  std::vector<uint16_t> x(720);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float_to_half(float(i));  // each value names its index
  // Runs once with default options rather than through check_both. It returns the output as
  // doubles, or an empty vector when the program yields no output.
  auto run = [&](const std::string& body, const std::string& out_type) {
    auto out = run_program(program(tensor_type("fp16", shape) + " x", body + "        " + out_type, "y"), {bytes_of(x)});
    return out.empty() ? std::vector<double>{} : [&] {
      std::vector<double> v;
      for (uint16_t h : values_of<uint16_t>(out[0])) v.push_back(half_to_float(h));
      return v;
    }();
  };
  // The strides used below are 360, 120, 30, 6 and 1.
  std::vector<int64_t> st = contiguous(shape);
  // transpose by perm [4, 0, 3, 1, 2]
  auto t = run(ints_const("p", {4, 0, 3, 1, 2}), tensor_type("fp16", {6, 2, 5, 3, 4}) + " y = transpose(perm=p, x=x)[name=string(\"y\")];\n");
  ASSERT_EQ(t.size(), 720u);
  size_t e = 0;
  // Output dimension j walks input dimension perm[j]: a over dim 4, b over dim 0, c over dim 3, d
  // over dim 1, f over dim 2.
  for (int64_t a = 0; a < 6; ++a)
    for (int64_t b = 0; b < 2; ++b)
      for (int64_t c = 0; c < 5; ++c)
        for (int64_t d = 0; d < 3; ++d)
          for (int64_t f = 0; f < 4; ++f) ASSERT_EQ(t[e++], double(b * st[0] + d * st[1] + f * st[2] + c * st[3] + a));
  // reshape with -1 keeps row-major order
  auto r = run(ints_const("s", {6, -1, 4}), tensor_type("fp16", {6, 30, 4}) + " y = reshape(shape=s, x=x)[name=string(\"y\")];\n");
  ASSERT_EQ(r.size(), 720u);
  for (size_t i = 0; i < 720; ++i) ASSERT_EQ(r[i], double(i));
  // slice: negative stride, begin/end masks and a squeezed axis
  std::string sbody = ints_const("bg", {1, 0, -1, 0, 1}) + ints_const("ed", {2, 3, 0, 4, 6}) +
                      ints_const("sd", {1, 2, -2, 1, 2}) +
                      "        tensor<bool, [5]> bm = const()[name=string(\"bm\"), val=tensor<bool, [5]>([false,false,false,true,false])];\n"
                      "        tensor<bool, [5]> em = const()[name=string(\"em\"), val=tensor<bool, [5]>([false,false,true,false,false])];\n"
                      "        tensor<bool, [5]> sq = const()[name=string(\"sq\"), val=tensor<bool, [5]>([true,false,false,false,false])];\n";
  // Per axis: dim 0 takes index 1 and is squeezed away. Dim 1 takes 0 and 2 by stride 2. Dim 2
  // starts at -1, that is 3, has a masked end and steps by -2, giving 3 and 1. Dim 3 has a masked
  // begin and takes 0 to 3. Dim 4 takes 1, 3 and 5. The result is [2, 2, 4, 3], or 48 values.
  auto s = run(sbody, tensor_type("fp16", {2, 2, 4, 3}) +
                          " y = slice_by_index(begin=bg, begin_mask=bm, end=ed, end_mask=em, squeeze_mask=sq, stride=sd, x=x)[name=string(\"y\")];\n");
  ASSERT_EQ(s.size(), 48u);
  e = 0;
  for (int64_t b : {0, 2})
    for (int64_t c : {3, 1})
      for (int64_t d = 0; d < 4; ++d)
        for (int64_t f : {1, 3, 5}) ASSERT_EQ(s[e++], double(1 * st[0] + b * st[1] + c * st[2] + d * st[3] + f));
  // concat of x with itself on axis 2, plain and interleaved
  for (bool interleave : {false, true}) {
    // Concatenating along axis 2 doubles its size from 4 to 8.
    auto c = run(std::string("        int32 ax = const()[name=string(\"ax\"), val=int32(2)];\n"
                             "        bool il = const()[name=string(\"il\"), val=bool(") + (interleave ? "true" : "false") + ")];\n",
                 tensor_type("fp16", {2, 3, 8, 5, 6}) + " y = concat(axis=ax, interleave=il, values=(x, x))[name=string(\"y\")];\n");
    ASSERT_EQ(c.size(), 1440u);
    e = 0;
    // a runs over dims 0 and 1 together, since 6 * 120 covers both at stride 120, and rest runs
    // over the 5 * 6 inner values.
    for (int64_t a = 0; a < 6; ++a)
      for (int64_t k = 0; k < 8; ++k)
        for (int64_t rest = 0; rest < 30; ++rest) {
          // Plain concat puts all four slices of the first copy before the second, giving source k
          // % 4. Interleaving alternates the copies slice by slice, giving k / 2.
          int64_t src = interleave ? k / 2 : k % 4;
          ASSERT_EQ(c[e++], double(a * st[1] + src * st[2] + rest)) << interleave;
        }
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
