// Resize and Upsample. Shapes are static, so every mode becomes, per resized
// axis, constant gathers (nearest), two gathers and a constant-weight
// interpolation a + f(b - a) (linear), or four weighted gathers (cubic):
// exact for every coordinate mode.
#include <algorithm>
#include <cmath>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {
namespace {

// The region of interest along one axis, as fractions of the input (only
// tf_crop_and_resize reads it).
struct Roi {
  // The default region covers the whole axis.
  double start = 0, end = 1;
};

// The source coordinate of output position o along an axis.
double source_coordinate(EmitContext& c, const std::string& mode, int64_t o, int64_t in, int64_t out, double scale,
                         Roi roi = {}) {
  // The output is spread linearly over the region scaled to in - 1; e.g. in 5, roi [0, 1], out 3
  // gives position 1 a coordinate of 1 * 4 / 2 = 2, and a single output samples the region's
  // midpoint.
  if (mode == "tf_crop_and_resize") {
    if (out == 1) return 0.5 * (roi.start + roi.end) * double(in - 1);
    return roi.start * double(in - 1) + double(o) * (roi.end - roi.start) * double(in - 1) / double(out - 1);
  }
  // With scale 2, output 0 maps to 0.5 / 2 - 0.5 = -0.25, just outside the input.
  if (mode == "half_pixel") return (double(o) + 0.5) / scale - 0.5;
  if (mode == "pytorch_half_pixel") return out > 1 ? (double(o) + 0.5) / scale - 0.5 : 0.0;
  // ONNX's reference divides by the unrounded length in * scale less one.
  if (mode == "align_corners") return out == 1 ? 0.0 : double(o) * double(in - 1) / (double(in) * scale - 1.0);
  if (mode == "asymmetric") return double(o) / scale;
  if (mode == "tf_half_pixel_for_nn") return (double(o) + 0.5) / scale;
  // Any other coordinate mode fails here.
  c.bad_attribute("coordinate_transformation_mode", mode);
}

int64_t nearest_index(EmitContext& c, const std::string& rule, double x, int64_t in) {
  double i;
  if (rule == "round_prefer_floor") {
    // Exact halves go down and everything else rounds to nearest, so 2.5 gives 2 and 2.6 gives 3;
    // round_prefer_ceil sends 2.5 to 3.
    i = x == std::floor(x) + 0.5 ? std::floor(x) : std::round(x);
  } else if (rule == "round_prefer_ceil") {
    i = std::floor(x + 0.5);
  } else if (rule == "floor") {
    i = std::floor(x);
  } else if (rule == "ceil") {
    i = std::ceil(x);
  } else {
    c.bad_attribute("nearest_mode", rule);
  }
  // The index is clamped to [0, in - 1], so coordinates beyond either edge pick the edge element.
  return std::clamp<int64_t>(int64_t(i), 0, in - 1);
}

// Gathers x along axis by a constant index list; the result's extent along that axis becomes the
// list's length.
MilValue gather_axis(EmitContext& c, const MilValue& x, int64_t axis, const std::vector<int64_t>& index) {
  Tensor t{7, {int64_t(index.size())}, std::vector<double>(index.begin(), index.end())};
  MilValue idx = c.make_constant(t, MilType::int32, "resize_index");
  Dims dims = x.dims;
  dims[size_t(axis)] = int64_t(index.size());
  return c.temp("gather", x.type, dims,
                {{"axis", L::int_literal(axis)}, {"batch_dims", L::int_literal(0)}, {"indices", idx.name},
                 {"validate_indices", L::bool_literal(false)}, {"x", x.name}});
}

// Cubic convolution weight of a tap at distance d (Keys, with coefficient a).
double cubic_weight(double d, double a) {
  d = std::fabs(d);
  // The weight is 1 at distance 0 and 0 at distances 1 and 2, e.g. at d = 1 it is (a + 2) - (a +
  // 3) + 1 = 0.
  if (d <= 1) return ((a + 2) * d - (a + 3)) * d * d + 1;
  if (d < 2) return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a;
  return 0;
}

// Four taps per output along `axis`: edge-clamped gathers weighted by
// constants (taps outside the input dropped and the rest renormalised when
// exclude_outside is set).
MilValue cubic_axis(EmitContext& c, const MilValue& x, int64_t axis, const std::string& coordinates, int64_t n,
                    double scale, double a, bool exclude_outside) {
  const int64_t in = x.dims[size_t(axis)];
  std::vector<std::vector<int64_t>> index(4);
  std::vector<Tensor> weight(4, Tensor{1, {}, {}});
  for (int64_t o = 0; o < n; ++o) {
    const double s = source_coordinate(c, coordinates, o, in, n, scale);
    const double base = std::floor(s), t = s - base;
    double w[4], total = 0;
    for (int k = 0; k < 4; ++k) {
      // The taps are base - 1 to base + 2, at distances t + 1, t, t - 1 and t - 2 from the source
      // coordinate.
      const int64_t tap = int64_t(base) - 1 + k;
      w[k] = cubic_weight(t + 1 - k, a);
      if (exclude_outside && (tap < 0 || tap >= in)) w[k] = 0;
      total += w[k];
      // Out-of-range taps read the clamped edge element; without exclude_outside that repeats the
      // border.
      index[size_t(k)].push_back(std::clamp<int64_t>(tap, 0, in - 1));
    }
    // With exclude_outside the remaining weights are divided by their total, so each output's four
    // weights sum to 1.
    for (int k = 0; k < 4; ++k) weight[size_t(k)].values.push_back(exclude_outside ? w[k] / total : w[k]);
  }
  // Weights are shaped 1 on every axis except n along this one, so they broadcast over the
  // gathered tensor.
  Dims along(x.dims.size(), 1);
  along[size_t(axis)] = n;
  MilValue sum;
  for (int k = 0; k < 4; ++k) {
    MilValue g = gather_axis(c, x, axis, index[size_t(k)]);
    weight[size_t(k)].dims = along;
    MilValue w = c.make_constant(weight[size_t(k)], MilType::fp16, "resize_weight");
    MilValue term = c.temp("mul", g.type, g.dims, {{"x", g.name}, {"y", w.name}});
    sum = k == 0 ? term : c.temp("add", g.type, g.dims, {{"x", sum.name}, {"y", term.name}});
  }
  return sum;
}

}  // namespace

void emit_resize(EmitContext& c) {
  MilValue x = c.input(0);
  const Dims& out = c.output_dims(0);
  const bool upsample = c.node().op_type() == "Upsample";
  const std::string mode = attr_string(c.node(), "mode", "nearest");
  if (mode != "nearest" && mode != "linear" && mode != "cubic") c.bad_attribute("mode", mode);
  const double a_coeff = attr_float(c.node(), "cubic_coeff_a", -0.75f);
  const bool exclude_outside = attr_int(c.node(), "exclude_outside", 0) != 0;
  // Upsample and Resize below opset 11 always use asymmetric coordinates and floor rounding,
  // whatever the attributes say.
  const bool old = upsample || c.opset() < 11;
  const std::string coordinates =
      old ? "asymmetric" : attr_string(c.node(), "coordinate_transformation_mode", "half_pixel");
  const std::string rule = old ? "floor" : attr_string(c.node(), "nearest_mode", "round_prefer_floor");
  // tf_crop_and_resize samples the region of interest (input 1); a source
  // coordinate outside the input gives extrapolation_value.
  const bool crop = coordinates == "tf_crop_and_resize";
  std::vector<double> roi;
  if (crop) {
    roi = c.constant_input(1, "roi").values;
    // roi holds every axis's start and then every axis's end, read below as roi[a] and roi[a +
    // rank].
    if (roi.size() != 2 * x.dims.size()) c.bad_attribute("roi", std::to_string(roi.size()) + " values");
  }
  const double extrapolation = attr_float(c.node(), "extrapolation_value", 0.0f);
  if (attr_int(c.node(), "antialias", 0) != 0) c.bad_attribute("antialias", "1");
  const size_t scales_input = old ? 1 : 2;
  std::vector<double> scales;
  // Constant non-empty scales are used as given; a non-constant scales input fails through
  // constant_input, and otherwise each scale is derived from the shapes.
  if (c.has_input(scales_input) && c.constant(scales_input) && c.constant(scales_input)->numel() > 0) {
    scales = c.constant(scales_input)->values;
  } else if (c.has_input(scales_input) && !c.constant(scales_input)) {
    c.constant_input(scales_input, "scales");
  }
  MilValue y = x;
  for (size_t a = 0; a < x.dims.size(); ++a) {
    const int64_t in = x.dims[a], n = out[a];
    // Without scales, e.g. in 4 and out 8 gives scale 2.
    const double scale = scales.size() == x.dims.size() ? scales[a] : double(n) / double(in);
    const Roi along_roi = crop ? Roi{roi[a], roi[a + x.dims.size()]} : Roi{};
    if (mode == "cubic") {
      if (crop) c.bad_attribute("coordinate_transformation_mode", coordinates + " with cubic mode");
      // Cubic resizes only axes whose extent or scale changes; tf_crop_and_resize with cubic is
      // rejected first.
      if (n != in || scale != 1.0) y = cubic_axis(c, y, int64_t(a), coordinates, n, scale, a_coeff, exclude_outside);
      continue;
    }
    Tensor inside{9, {n}, {}};
    std::vector<int64_t> i0, i1;
    Tensor f{1, {n}, {}};
    bool identity = n == in;
    for (int64_t o = 0; o < n; ++o) {
      const double s = source_coordinate(c, coordinates, o, in, n, scale, along_roi);
      inside.values.push_back(!crop || (s >= 0 && s <= double(in - 1)));
      if (mode == "nearest") {
        i0.push_back(nearest_index(c, rule, s, in));
      } else {
        // Linear clamps the coordinate into the input before splitting it; e.g. with in 4, s =
        // 1.25 gives i0 1, i1 2, f 0.25, and at the last element i1 equals i0.
        const double clamped = std::clamp(s, 0.0, double(in - 1));
        i0.push_back(int64_t(std::floor(clamped)));
        i1.push_back(std::min(i0.back() + 1, in - 1));
        f.values.push_back(clamped - double(i0.back()));
      }
      // An axis where every output is inside and samples its own index with no fraction is left as
      // it is.
      identity = identity && inside.values.back() != 0 && i0.back() == o && (mode == "nearest" || f.values.back() == 0);
    }
    if (identity) continue;
    Dims along(x.dims.size(), 1);
    along[a] = n;
    // Positions sampled outside the input along this axis become the
    // extrapolation value; later axes then interpolate between equal values.
    auto extrapolate = [&](MilValue v) {
      // When no output falls outside the input, extrapolate returns its value unchanged.
      if (std::all_of(inside.values.begin(), inside.values.end(), [](double k) { return k != 0; })) return v;
      inside.dims = along;
      MilValue keep = c.make_constant(inside, MilType::boolean, "resize_inside");
      MilValue fill = scalar(c, v.type, extrapolation);
      return c.temp("select", v.type, v.dims, {{"a", v.name}, {"b", fill.name}, {"cond", keep.name}});
    };
    MilValue g0 = gather_axis(c, y, int64_t(a), i0);
    if (mode == "nearest") {
      y = extrapolate(g0);
      continue;
    }
    MilValue g1 = gather_axis(c, y, int64_t(a), i1);
    f.dims = along;
    MilValue weight = c.make_constant(f, MilType::fp16, "resize_weight");
    // Linear interpolation as g0 + f * (g1 - g0) with the constant fp16 fractions.
    MilValue d = c.temp("sub", y.type, g0.dims, {{"x", g1.name}, {"y", g0.name}});
    MilValue w = c.temp("mul", y.type, g0.dims, {{"x", d.name}, {"y", weight.name}});
    y = extrapolate(c.temp("add", y.type, g0.dims, {{"x", g0.name}, {"y", w.name}}));
  }
  c.emit("identity", {{"x", y.name}});
}

}  // namespace vorn::onnx_import
