// transpose, reshape, concat and slice_by_index through the harness, over
// fp16, int32 (values from 2^24 on, which fp32 cannot all hold) and bool.
#include <algorithm>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

// Distinct values of each type: 1, 2, 3... for fp16 (exact), 2^24 + 1, 2^24 + 2...
// for int32, a pattern of truths for bool.
std::vector<double> distinct(const std::string& dtype, int64_t n, double from = 1) {
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) {
    // int32 starts at 2^24 + 1 because from 2^24 up fp32 cannot hold every integer, so a route
    // through fp32 would round some of these values. fp16 counts here stay far below 2048, which
    // is as far as fp16 holds every integer.
    double k = from + double(i);
    // Values depend only on position, k = from + i. fp16 and int32 values never repeat, so an
    // element copied from the wrong place fails the exact comparison. bool repeats on purpose: it
    // is false where k is a multiple of 3, giving true, true, false, and so on.
    v.push_back(dtype == "int32" ? 16777216 + k : dtype == "bool" ? double(int64_t(k) % 3 != 0) : k);
  }
  return v;
}

// Turns a row-major flat position into per-axis coordinates, last axis fastest. For example, flat
// 5 in [2, 3] gives 5 % 3 = 2 and then 1 % 2 = 1, so (1, 2).
std::vector<int64_t> unravel(int64_t flat, const std::vector<int64_t>& shape) {
  std::vector<int64_t> index(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    index[d] = flat % shape[d];
    flat /= shape[d];
  }
  return index;
}

// The inverse of unravel: (1, 2) in [2, 3] gives (0 * 2 + 1) * 3 + 2 = 5. Coordinates are not
// range-checked.
int64_t ravel(const std::vector<int64_t>& index, const std::vector<int64_t>& shape) {
  int64_t flat = 0;
  for (size_t d = 0; d < shape.size(); ++d) flat = flat * shape[d] + index[d];
  return flat;
}

// Maps an index of the result to the index of x it copies.
using Source = std::function<std::vector<int64_t>(const std::vector<int64_t>&)>;

// y = <call> over x of `dtype` and `shape` holding distinct values; exact.
HarnessCase rearranged(const std::string& op, const std::string& dtype, const std::vector<int64_t>& shape,
                       const std::string& call, const std::vector<int64_t>& out, Source source) {
  // The input gets distinct values. The reference builds y by walking every output position,
  // mapping it through source to a position of x and copying that value, so only data movement is
  // under test.
  HarnessCase c;
  c.op = op;
  c.label = dtype + " " + call;
  c.inputs = {tensor("x", dtype, shape, distinct(dtype, element_count(shape)))};
  c.outputs = {tensor("y", dtype, out)};
  // The result type is declared from out, so out must be the shape the op produces for the text in
  // call.
  c.body = "        " + tensor_type(dtype, out) + " y = " + call + "[name = string(\"y\")];\n";
  c.reference = [=](const Tensors& in) {
    std::vector<double> y;
    for (int64_t i = 0; i < element_count(out); ++i) y.push_back(in[0][size_t(ravel(source(unravel(i, out)), shape))]);
    return Tensors{y};
  };
  // Zero ulps, because every expected value is a copied input: any rounding or misplaced element
  // fails.
  c.ulps = 0;
  return c;
}

TEST(OpHarness, Transpose) {
  struct Case {
    std::string dtype;
    std::vector<int64_t> shape;
    // perm is the non-negative form of perm_text and drives the output shape and the reference.
    // The program only sees the text, so its negative entries exercise the op's own normalisation.
    std::vector<int64_t> perm;  // normalised
    std::string perm_text;
  };
  const Case cases[] = {
      {"fp16", {2, 3, 4, 5}, {3, 0, 2, 1}, "-1, 0, 2, 1"},
      {"fp16", {3, 4, 37}, {1, 0, 2}, "1, 0, 2"},  // the innermost axis stays
      {"fp16", {37, 19}, {1, 0}, "1, -2"},
      {"int32", {4, 6}, {1, 0}, "1, 0"},
      {"bool", {2, 3, 4}, {2, 0, 1}, "2, 0, 1"},
  };
  for (const Case& t : cases) {
    std::vector<int64_t> out;
    // Output axis k takes the size of input axis perm[k]: {2, 3, 4, 5} with perm {3, 0, 2, 1}
    // gives {5, 2, 4, 3}.
    for (int64_t p : t.perm) out.push_back(t.shape[size_t(p)]);
    const std::string call = "transpose(perm = tensor<int32, [" + std::to_string(t.perm.size()) + "]>([" +
                             t.perm_text + "]), x = x)";
    const std::vector<int64_t> perm = t.perm;
    // Output coordinate k came from input axis perm[k], so it is written back there to rebuild the
    // source coordinate.
    run_case(rearranged("transpose", t.dtype, t.shape, call, out, [perm](const std::vector<int64_t>& o) {
      std::vector<int64_t> in(o.size());
      for (size_t k = 0; k < o.size(); ++k) in[size_t(perm[k])] = o[k];
      return in;
    }));
  }
}

// Data keeps its row-major order; a 0 copies the size of x's axis counted
// from the right (as from iOS17 on), -1 takes what is left.
TEST(OpHarness, Reshape) {
  struct Case {
    std::string dtype;
    std::vector<int64_t> shape;
    std::string sizes;
    std::vector<int64_t> out;
  };
  const Case cases[] = {
      {"fp16", {2, 3, 4}, "0, -1", {3, 8}},
      {"fp16", {2, 3, 4}, "4, 0, 0, 1", {4, 2, 3, 1}},
      {"fp16", {3, 5, 37}, "-1, 111", {5, 111}},
      {"int32", {2, 3, 4}, "-1", {24}},
      {"bool", {6, 4}, "2, 2, 3, 2", {2, 2, 3, 2}},
  };
  for (const Case& r : cases) {
    // The shape tensor has one more entry than its commas; for example, "4, 0, 0, 1" gives 4.
    const size_t count = size_t(std::count(r.sizes.begin(), r.sizes.end(), ',') + 1);
    const std::string call = "reshape(shape = tensor<int32, [" + std::to_string(count) + "]>([" + r.sizes + "]), x = x)";
    const std::vector<int64_t> shape = r.shape, out = r.out;
    // Reshape keeps row-major order, so an output position has the same flat index in x: ravel it
    // in out, then unravel it in shape. Traced case: [2, 3, 4] with "0, -1" has rank 2. Its 0
    // copies x's second axis from the right (3), and -1 leaves 24 / 3 = 8.
    run_case(rearranged("reshape", r.dtype, r.shape, call, r.out,
                        [=](const std::vector<int64_t>& o) { return unravel(ravel(o, out), shape); }));
  }
}

// values = (a, b, c...) with distinct values each; with interleave the
// inputs take turns along the axis.
TEST(OpHarness, Concat) {
  struct Case {
    std::string dtype;
    std::vector<std::vector<int64_t>> shapes;
    int64_t axis;  // normalised
    std::string axis_text;
    bool interleave;
  };
  const Case cases[] = {
      {"fp16", {{2, 1, 5}, {2, 3, 5}, {2, 2, 5}}, 1, "-2", false},
      {"fp16", {{3, 37}, {3, 40}}, 1, "1", false},
      {"fp16", {{3, 2}, {3, 2}}, 0, "0", true},
      {"fp16", {{2, 3}, {2, 3}, {2, 3}}, 1, "-1", true},
      {"int32", {{2, 2}, {1, 2}}, 0, "0", false},
      {"bool", {{2, 3}, {2, 1}}, 1, "1", false},
  };
  for (const Case& k : cases) {
    HarnessCase c;
    c.op = "concat";
    // out starts as the first input's shape with the concat axis zeroed, and the loop adds each
    // input's size on that axis. For the first case 1 + 3 + 2 gives [2, 6, 5].
    std::vector<int64_t> out = k.shapes[0];
    out[size_t(k.axis)] = 0;
    std::string names;
    // from continues where the previous input ended, so values are also distinct across inputs:
    // [2, 1, 5] holds 1..10 and [2, 3, 5] starts at 11.
    double from = 1;
    for (size_t v = 0; v < k.shapes.size(); ++v) {
      const std::string name(1, char('a' + v));
      c.inputs.push_back(tensor(name, k.dtype, k.shapes[v], distinct(k.dtype, element_count(k.shapes[v]), from)));
      from += double(element_count(k.shapes[v]));
      names += (v ? ", " : "") + name;
      out[size_t(k.axis)] += k.shapes[v][size_t(k.axis)];
    }
    c.label = k.dtype + " (" + names + ") axis " + k.axis_text + (k.interleave ? " interleaved" : "");
    c.outputs = {tensor("y", k.dtype, out)};
    c.body = "        " + tensor_type(k.dtype, out) + " y = concat(axis = int32(" + k.axis_text + ")" +
             (k.interleave ? ", interleave = bool(true)" : "") + ", values = (" + names + "))[name = string(\"y\")];\n";
    c.reference = [k, out](const Tensors& in) {
      std::vector<double> y;
      const size_t axis = size_t(k.axis);
      const size_t n = k.shapes.size();
      for (int64_t i = 0; i < element_count(out); ++i) {
        std::vector<int64_t> at = unravel(i, out);
        // Without interleave, earlier inputs' sizes are subtracted until the position fits.
        // Position 4 in the first case drops 1 (for a) and 3 (for b), landing on index 0 of c.
        size_t v = 0;
        // With interleave, position j along the axis comes from input j % n at index j / n. With n
        // = 2, j = 3 reads input b at index 1.
        if (k.interleave) {
          v = size_t(at[axis]) % n;
          at[axis] /= int64_t(n);
        } else {
          while (at[axis] >= k.shapes[v][axis]) at[axis] -= k.shapes[v++][axis];
        }
        // at is now a coordinate inside input v, so it is ravelled with v's own shape.
        y.push_back(in[v][size_t(ravel(at, k.shapes[v]))]);
      }
      return Tensors{y};
    };
    c.ulps = 0;
    run_case(c);
  }
  // The worked example: [[1, 2], [3, 4], [5, 6]] and [[7, 8], [9, 10], [11, 12]] interleaved on axis 0.
  HarnessCase e;
  e.op = "concat";
  e.label = "interleave example";
  e.inputs = {tensor("a", "fp16", {3, 2}, {1, 2, 3, 4, 5, 6}), tensor("b", "fp16", {3, 2}, {7, 8, 9, 10, 11, 12})};
  e.outputs = {tensor("y", "fp16", {6, 2})};
  e.body = "        tensor<fp16, [6, 2]> y = concat(axis = int32(0), interleave = bool(true), values = (a, b))"
           "[name = string(\"y\")];\n";
  // The expected rows alternate between the inputs: a's row 0, b's row 0, a's row 1, b's row 1,
  // and so on.
  e.reference = [](const Tensors&) { return Tensors{{1, 2, 7, 8, 3, 4, 9, 10, 5, 6, 11, 12}}; };
  e.ulps = 0;
  run_case(e);
}

// NumPy's x[b0:e0:s0, ...] over x [4, 6, 10]; `picked` lists, per axis, the
// indices the slice takes, worked out by hand.
TEST(OpHarness, SliceByIndex) {
  struct Case {
    std::string dtype;
    std::string args;
    std::vector<std::vector<int64_t>> picked;
    // squeezed is empty when no axis is squeezed; otherwise it holds one flag per axis.
    std::vector<bool> squeezed;
  };
  // Builds the text of a three-entry constant of the given element type.
  auto v3 = [](const std::string& type, const std::string& values) { return "tensor<" + type + ", [3]>([" + values + "])"; };
  const Case cases[] = {
      // x[1:3, -5:-1:2, 0:10:3]
      {"fp16", "begin = " + v3("int32", "1, -5, 0") + ", end = " + v3("int32", "3, -1, 10") + ", stride = " +
                   v3("int32", "1, 2, 3"),
       {{1, 2}, {1, 3}, {0, 3, 6, 9}}, {}},
      // x[-1:0:-2, 5::-3, 9::-4]
      {"fp16", "begin = " + v3("int32", "-1, 5, 9") + ", end = " + v3("int32", "0, 0, 0") + ", end_mask = " +
                   v3("bool", "false, true, true") + ", stride = " + v3("int32", "-2, -3, -4"),
       {{3, 1}, {5, 2}, {9, 5, 1}}, {}},
      // x[:0:-1, 4:100, :-100:-3]: a masked begin with a negative stride starts at the end
      {"fp16", "begin = " + v3("int32", "0, 4, 0") + ", begin_mask = " + v3("bool", "true, false, true") + ", end = " +
                   v3("int32", "0, 100, -100") + ", stride = " + v3("int32", "-1, 1, -3"),
       {{3, 2, 1}, {4, 5}, {9, 6, 3, 0}}, {}},
      // x[2, 0:6, -1]
      {"fp16", "begin = " + v3("int32", "2, 0, -1") + ", end = " + v3("int32", "0, 6, 0") + ", squeeze_mask = " +
                   v3("bool", "true, false, true"),
       {{2}, {0, 1, 2, 3, 4, 5}, {9}}, {true, false, true}},
      // x[-100:100, 1:2, 3:4], clamped; the "strides" spelling of the graph fragments
      {"int32", "begin = " + v3("int32", "-100, 1, 3") + ", end = " + v3("int32", "100, 2, 4") + ", strides = " +
                    v3("int32", "1, 1, 1"),
       {{0, 1, 2, 3}, {1}, {3}}, {}},
      {"bool", "begin = " + v3("int32", "0, 0, 2") + ", end = " + v3("int32", "4, 6, 8") + ", stride = " +
                   v3("int32", "3, 5, 2"),
       {{0, 3}, {0, 5}, {2, 4, 6}}, {}},
  };
  const std::vector<int64_t> shape = {4, 6, 10};
  for (const Case& s : cases) {
    std::vector<int64_t> full, out;
    for (size_t d = 0; d < 3; ++d) {
      // full keeps every axis with its picked count, while out drops the squeezed axes. So x[2,
      // 0:6, -1] gives full {1, 6, 1} and out {6}.
      full.push_back(int64_t(s.picked[d].size()));
      if (s.squeezed.empty() || !s.squeezed[d]) out.push_back(full.back());
    }
    const std::vector<std::vector<int64_t>> picked = s.picked;
    run_case(rearranged("slice_by_index", s.dtype, shape, "slice_by_index(" + s.args + ", x = x)", out,
                        [=](const std::vector<int64_t>& o) {
                          // Ravelling in out and unravelling in full restores each squeezed axis
                          // as coordinate 0, its only value. picked then turns each coordinate
                          // into the index of x on that axis.
                          std::vector<int64_t> at = unravel(ravel(o, out), full), in;
                          for (size_t d = 0; d < 3; ++d) in.push_back(picked[d][size_t(at[d])]);
                          return in;
                        }));
  }
  // A run along the innermost axis off the vector boundaries: x[:, :, 1:36] of [3, 5, 37].
  run_case(rearranged(
      "slice_by_index", "fp16", {3, 5, 37},
      "slice_by_index(begin = tensor<int32, [3]>([0, 0, 1]), end = tensor<int32, [3]>([3, 5, 36]), x = x)", {3, 5, 35},
      [](const std::vector<int64_t>& o) { return std::vector<int64_t>{o[0], o[1], o[2] + 1}; }));
}

}  // namespace
}  // namespace vorn::neural_engine::test
