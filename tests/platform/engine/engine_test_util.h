// Helpers for the engine tests: surfaces holding fp16 data, compiling and
// running MIL text end to end, random fp16 inputs with the awkward values,
// and fp16 distance measures for comparisons with double references.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/frontend/mil_test_util.h"
#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/kernels/vector_width.h"

namespace vorn::neural_engine::test {

// An owned surface of at least `bytes` bytes.
class TestSurface {
 public:
  explicit TestSurface(size_t bytes) {
    foundation::Dict properties{{iosurface::kAllocSize, int64_t(bytes ? bytes : 1)}};
    surface_ = iosurface::create(properties);
  }
  ~TestSurface() { iosurface::release(surface_); }
  TestSurface(const TestSurface&) = delete;
  TestSurface& operator=(const TestSurface&) = delete;
  TestSurface(TestSurface&& o) noexcept : surface_(o.surface_) { o.surface_ = nullptr; }
  foundation::SurfaceRef get() const { return surface_; }
  template <class T>
  void write(const std::vector<T>& values) {
    std::memcpy(iosurface::base_address(surface_), values.data(), values.size() * sizeof(T));
  }
  template <class T>
  std::vector<T> read(size_t count) const {
    std::vector<T> values(count);
    std::memcpy(values.data(), iosurface::base_address(surface_), count * sizeof(T));
    return values;
  }

 private:
  foundation::SurfaceRef surface_ = nullptr;
};

inline std::vector<uint16_t> to_half(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = float_to_half(v[i]);
  return h;
}
inline std::vector<float> to_float(const std::vector<uint16_t>& h) {
  std::vector<float> v(h.size());
  for (size_t i = 0; i < h.size(); ++i) v[i] = half_to_float(h[i]);
  return v;
}

// Random fp16 values in [-range, range], with zeros, negative zeros, values
// near the ends of the range and tiny values mixed in.
inline std::vector<uint16_t> random_half(size_t n, float range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-range, range);
  std::vector<uint16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    float v = uniform(rng);
    switch (rng() % 16) {
      case 0: v = 0.0f; break;
      case 1: v = -0.0f; break;
      case 2: v = (rng() & 1 ? range : -range) * 0.999f; break;
      case 3: v = uniform(rng) * 1e-3f; break;
      default: break;
    }
    out[i] = float_to_half(v);
  }
  return out;
}

// Distance in units of fp16 spacing at the reference value (subnormal
// spacing below 2^-14). A NaN is a match only for a NaN reference; an
// infinite reference, or one beyond the fp16 range, is matched by an infinity
// or the largest fp16 value of its own sign.
inline double ulps16(double got, double want) {
  constexpr double kMiss = 1e9;
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got) ? 0 : kMiss;
  if (std::isinf(want) || std::fabs(want) > 65504.0)
    return std::signbit(got) == std::signbit(want) && std::fabs(got) >= 65504.0 ? 0 : kMiss;
  if (std::isinf(got)) return kMiss;
  double a = std::fabs(want);
  int e = a < 6.103515625e-05 ? -14 : int(std::floor(std::log2(a)));
  double spacing = std::ldexp(1.0, e - 10);
  return std::fabs(got - want) / spacing;
}

// Whether `got` matches `want` within `ulps` fp16 spacings or within
// `absolute` (the slack for cancellations next to zero, which NaN,
// infinities and overflow do not get).
inline bool near16(double got, double want, double ulps, double absolute = 0) {
  if (!std::isfinite(got) || !std::isfinite(want) || std::fabs(want) > 65504.0) return ulps16(got, want) <= ulps;
  return ulps16(got, want) <= ulps || std::fabs(got - want) <= absolute;
}

// The worst ulps16 distance of fp16 results from their references, over the
// elements that are not within `slack` of theirs (1e9 for a NaN miss or a
// wrong count).
inline double worst_ulps(const std::vector<uint8_t>& got, const std::vector<double>& want, double slack) {
  if (got.size() != want.size() * 2) return 1e9;
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, got.data() + 2 * i, 2);
    double g = half_to_float(h);
    if (!near16(g, want[i], 0, slack)) worst = std::max(worst, ulps16(g, want[i]));
  }
  return worst;
}

// While alive (and `hold`), the engine's stateless kernels run at AVX2 width.
class HeldToAvx2 {
 public:
  explicit HeldToAvx2(bool hold = true) { hold_to_avx2(hold); }
  ~HeldToAvx2() { hold_to_avx2(false); }
  HeldToAvx2(const HeldToAvx2&) = delete;
  HeldToAvx2& operator=(const HeldToAvx2&) = delete;
};

struct RunOptions {
  CompileOptions compile;
  LoadOptions load;
  WeightResolver weights;
};

// Compiles and loads `text`, runs it on fp16 inputs and returns each output's
// raw bytes (output_bytes[i] bytes each).
inline std::vector<std::vector<uint8_t>> run_program(const std::string& text,
                                                     const std::vector<std::vector<uint8_t>>& inputs,
                                                     const RunOptions& options = {}) {
  CompileResult compiled = compile_program(text, options.weights, options.compile);
  std::string error;
  auto program = load_program(compiled.program_file, &error, options.load);
  EXPECT_TRUE(program) << error;
  if (!program) return {};
  std::vector<TestSurface> in, out;
  std::vector<foundation::SurfaceRef> in_refs, out_refs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    in.emplace_back(inputs[i].size());
    in.back().write(inputs[i]);
    in_refs.push_back(in.back().get());
  }
  for (size_t i = 0; i < program->output_count(); ++i) {
    out.emplace_back(program->output_bytes(i));
    out_refs.push_back(out.back().get());
  }
  bool ok = program->evaluate(in_refs, out_refs, &error);
  EXPECT_TRUE(ok) << error;
  std::vector<std::vector<uint8_t>> results;
  for (size_t i = 0; i < out.size(); ++i) results.push_back(out[i].read<uint8_t>(program->output_bytes(i)));
  return results;
}

template <class T>
inline std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}
template <class T>
inline std::vector<T> values_of(const std::vector<uint8_t>& b) {
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Fails, naming the first four elements off, where the fp16 output `out` is
// not within `ulps` (or `absolute`) of `want`; with `positive_zeros`, a zero
// wanted must come out as +0.
inline void expect_fp16_near(const std::vector<uint8_t>& out, const std::vector<double>& want, double ulps,
                             double absolute, bool positive_zeros = false) {
  const auto got = values_of<uint16_t>(out);
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = half_to_float(got[i]);
    const bool same = near16(g, want[i], ulps, absolute) && !(positive_zeros && want[i] == 0 && std::signbit(g));
    if (!same && bad++ < 4) ADD_FAILURE() << "element " << i << ": got " << g << ", want " << want[i];
  }
  EXPECT_EQ(bad, 0u);
}

// "tensor<{dtype}, [d0, d1, ...]>"
inline std::string tensor_type(const std::string& dtype, const std::vector<int64_t>& shape) {
  std::string t = "tensor<" + dtype + ", [";
  for (size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + std::to_string(shape[i]);
  return t + "]>";
}

inline std::vector<int64_t> contiguous(const std::vector<int64_t>& shape) {
  std::vector<int64_t> st(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) st[i - 1] = st[i] * shape[i];
  return st;
}

inline int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// A constant read from weights/<file> (fp16 blob), and an int32 list constant.
inline std::string fp16_const(const std::string& name, const std::vector<int64_t>& shape, const std::string& file) {
  std::string t = tensor_type("fp16", shape);
  return "        " + t + " " + name + " = const()[name=string(\"" + name + "\"), val=" + t +
         "(BLOBFILE(path=string(\"@model_path/weights/" + file + "\"), offset=uint64(64)))];\n";
}
inline std::string ints_const(const std::string& name, const std::vector<int64_t>& v) {
  std::string list;
  for (size_t i = 0; i < v.size(); ++i) list += (i ? "," : "") + std::to_string(v[i]);
  std::string t = "tensor<int32, [" + std::to_string(v.size()) + "]>";
  return "        " + t + " " + name + " = const()[name=string(\"" + name + "\"), val=" + t + "([" + list + "])];\n";
}

}  // namespace vorn::neural_engine::test
