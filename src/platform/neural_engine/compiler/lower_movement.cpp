// Lowering of the data movement that the view, stack, pad and gather kernels
// run. Reorderings of one input become strided views (shape, input strides,
// base element) over it.
#include <algorithm>
#include <cmath>

#include "platform/neural_engine/compiler/lower_ops.h"

namespace vorn::neural_engine {
namespace {

void set_view(PlanStep& step, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, int64_t base) {
  step.ints = {int64_t(shape.size())};
  step.ints.insert(step.ints.end(), shape.begin(), shape.end());
  step.ints.insert(step.ints.end(), strides.begin(), strides.end());
  step.ints.push_back(base);
}

}  // namespace

// Result r of split: the r-th piece along the axis.
void lower_split(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  size_t axis = size_t(l.int_scalar(op, "axis"));
  std::vector<int64_t> sizes = l.ints(op, "split_sizes");
  if (axis >= x.size() || l.result >= sizes.size()) l.fail(op, "split parameters");
  std::vector<int64_t> strides = contiguous_strides(x), shape = x;
  int64_t begin = 0;
  for (size_t r = 0; r < l.result; ++r) begin += sizes[r];
  shape[axis] = sizes[l.result];
  set_view(step, shape, strides, begin * strides[axis]);
}

void lower_reverse(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  std::vector<int64_t> strides = contiguous_strides(x);
  int64_t base = 0;
  for (int64_t a : l.ints(op, "axes")) {
    if (a < 0 || a >= int64_t(x.size())) l.fail(op, "axis out of range");
    base += (x[size_t(a)] - 1) * strides[size_t(a)];
    strides[size_t(a)] = -strides[size_t(a)];
  }
  set_view(step, x, strides, base);
}

// Each repeated axis becomes (reps, size) with stride 0 over the repetitions.
void lower_tile(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  std::vector<int64_t> reps = l.ints(op, "reps"), own = contiguous_strides(x), shape, strides;
  if (reps.size() != x.size()) l.fail(op, "reps must have one entry per axis");
  for (size_t d = 0; d < x.size(); ++d) {
    if (reps[d] != 1) {
      shape.push_back(reps[d]);
      strides.push_back(0);
    }
    shape.push_back(x[d]);
    strides.push_back(own[d]);
  }
  set_view(step, shape, strides, 0);
}

void lower_slice_by_size(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  std::vector<int64_t> begin = l.ints(op, "begin"), strides = contiguous_strides(x);
  const std::vector<int64_t>& shape = l.program.values[size_t(op.output)].type.shape;
  if (begin.size() != x.size() || shape.size() != x.size()) l.fail(op, "begin must have one entry per axis");
  int64_t base = 0;
  for (size_t d = 0; d < x.size(); ++d) base += begin[d] * strides[d];
  set_view(step, shape, strides, base);
}

// depth_to_space, space_to_depth and pixel_shuffle as rank-6 views of [n, C, H, W].
void lower_reorder(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  if (x.size() != 4) l.fail(op, "x must have rank 4");
  int64_t n = x[0], C = x[1], H = x[2], W = x[3];
  int64_t f = op.op == MilOp::pixel_unshuffle ? 1
              : l.int_scalar(op, op.op == MilOp::pixel_shuffle ? "upscale_factor" : "block_size");
  int64_t HW = H * W;
  if (op.op == MilOp::depth_to_space) {
    int64_t co = C / (f * f);  // out[n, c, h*f+i, w*f+j] = x[n, (i*f + j)*co + c, h, w]
    set_view(step, {n, co, H, f, W, f}, {C * HW, HW, W, f * co * HW, 1, co * HW}, 0);
  } else if (op.op == MilOp::pixel_shuffle) {
    int64_t co = C / (f * f);  // out[n, c, h*f+i, w*f+j] = x[n, c*f^2 + i*f + j, h, w]
    set_view(step, {n, co, H, f, W, f}, {C * HW, f * f * HW, W, f * HW, 1, HW}, 0);
  } else if (op.op == MilOp::pixel_unshuffle) {
    f = constant_ints(l.required_constant(op, "downscale_factor")).at(0);
    // out[n, c*f^2 + i*f + j, h, w] = x[n, c, h*f+i, w*f+j]
    set_view(step, {n, C, f, f, H / f, W / f}, {C * HW, HW, W, 1, f * W, f}, 0);
  } else {  // space_to_depth: out[n, (i*f + j)*C + c, h, w] = x[n, c, h*f+i, w*f+j]
    set_view(step, {n, f, f, C, H / f, W / f}, {C * HW, W, 1, HW, f * W, f}, 0);
  }
}

void lower_stack(Lowering& l, const Operation& op, PlanStep& step) {
  auto it = op.args.find("values");
  if (it == op.args.end() || it->second.empty()) l.fail(op, "missing argument 'values'");
  for (int v : it->second) step.inputs.push_back(l.tensor(op, v));
  step.ints = {l.int_scalar(op, "axis")};
}

// Source tables for the remap kernel: per axis the result size, then the
// source of every position (-1: the constant).
void set_tables(PlanStep& step, const std::vector<std::vector<int64_t>>& tables, float constant) {
  step.ints.clear();
  for (const auto& t : tables) {
    step.ints.push_back(int64_t(t.size()));
    step.ints.insert(step.ints.end(), t.begin(), t.end());
  }
  step.floats = {constant};
}

void lower_pad(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::string mode = l.text(op, "mode");
  std::vector<int64_t> pad = l.ints(op, "pad");
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  if (pad.size() != 2 * x.size()) l.fail(op, "pad must have two entries per axis");
  std::vector<std::vector<int64_t>> tables(x.size());
  for (size_t d = 0; d < x.size(); ++d) {
    int64_t n = x[d];
    for (int64_t o = 0; o < n + pad[2 * d] + pad[2 * d + 1]; ++o) {
      int64_t i = o - pad[2 * d];
      if (i < 0 || i >= n) {
        if (mode == "reflect") i = i < 0 ? -i : 2 * (n - 1) - i;
        else if (mode == "replicate") i = i < 0 ? 0 : n - 1;
        else i = -1;
      }
      tables[d].push_back(i);
    }
  }
  set_tables(step, tables, l.scalar(op, "constant_val"));
}

// Nearest neighbour on the last two axes: source = min(floor(o * in / out), in - 1).
void lower_nearest(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  const std::vector<int64_t>& y = l.program.values[size_t(op.output)].type.shape;
  if (x.size() != y.size() || x.size() < 2) l.fail(op, "result rank");
  std::vector<std::vector<int64_t>> tables(x.size());
  for (size_t d = 0; d < x.size(); ++d)
    for (int64_t o = 0; o < y[d]; ++o) tables[d].push_back(std::min(o * x[d] / y[d], x[d] - 1));
  set_tables(step, tables, 0.0f);
}

void lower_scatter(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "data"), l.operand(op, "indices"), l.operand(op, "updates")};
  const std::string mode = l.text(op, "mode");
  const char* modes[] = {"update", "add", "sub", "mul", "div", "max", "min"};
  int64_t code = -1;
  for (int64_t m = 0; m < 7; ++m)
    if (mode == modes[m]) code = m;
  if (code < 0) l.fail(op, "unknown mode '" + mode + "'");
  step.ints = {code};
  if (op.op != MilOp::scatter_nd) step.ints.push_back(l.int_scalar(op, "axis"));
}

// Per output position of the last two axes: the two source positions and the
// fraction between them, from the sampling rule of the operation.
void lower_bilinear(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x")};
  const std::vector<int64_t>& x = l.type_of(op, "x").shape;
  const std::vector<int64_t>& y = l.program.values[size_t(op.output)].type.shape;
  size_t r = x.size();
  std::string rule;
  if (op.op == MilOp::upsample_bilinear) {
    rule = l.flag(op, "align_corners") ? "STRICT_ALIGN_CORNERS" : l.flag(op, "half_pixel_centers") ? "UNALIGN_CORNERS" : "ASYMMETRIC";
  } else {
    rule = l.text(op, "sampling_mode");
  }
  std::vector<float> fractions;
  std::vector<int64_t> pairs;
  for (size_t d = r - 2; d < r; ++d) {
    double in = double(x[d]), out = double(y[d]);
    for (int64_t o = 0; o < y[d]; ++o) {
      double g;
      if (rule == "STRICT_ALIGN_CORNERS") g = y[d] == 1 ? 0.0 : double(o) * (in - 1) / (out - 1);
      else if (rule == "ALIGN_CORNERS") g = y[d] == 1 ? (in - 1) / 2 : double(o) * (in - 1) / (out - 1);
      else if (rule == "DEFAULT") g = y[d] == 1 ? 0.0 : double(o) * (in - in / out) / (out - 1);
      else if (rule == "OFFSET_CORNERS") {
        double step_size = std::max(1.0, in - 1) / out;
        g = 0.5 * step_size + double(o) * step_size;
      } else if (rule == "UNALIGN_CORNERS") g = (double(o) + 0.5) * in / out - 0.5;
      else g = double(o) * in / out;  // neither aligned corners nor half-pixel centres
      g = std::min(std::max(g, 0.0), in - 1);
      int64_t i0 = int64_t(std::floor(g)), i1 = std::min<int64_t>(i0 + 1, x[d] - 1);
      pairs.push_back(i0);
      pairs.push_back(i1);
      fractions.push_back(float(g - double(i0)));
    }
  }
  step.ints = pairs;
  step.floats = fractions;
}

void lower_gather(Lowering& l, const Operation& op, PlanStep& step) {
  step.inputs = {l.operand(op, "x"), l.operand(op, "indices")};
  if (op.op == MilOp::gather) step.ints = {l.int_scalar(op, "axis"), l.int_scalar(op, "batch_dims")};
  else if (op.op == MilOp::gather_along_axis) step.ints = {l.int_scalar(op, "axis")};
  else step.ints = {l.int_scalar(op, "batch_dims")};
}

}  // namespace vorn::neural_engine
