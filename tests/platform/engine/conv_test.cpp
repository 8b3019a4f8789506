// Convolutions against plain double loops: every fast path (register tiles
// over phase planes, the depthwise kernel, the pointwise product) at both
// vector widths and the reference kernels, over groups, padding, strides,
// dilations, 1-D and 3-D shapes and runs that end inside a tile; and the
// elementwise steps the compiler moves into a conv's write-back.
#include "platform/engine/engine_test_util.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

struct ConvCase {
  std::vector<int64_t> x, k;  // x [N, Cin, spatial...], k spatial kernel
  int64_t cout, groups;
  std::string pad_type;
  std::vector<int64_t> strides, dilations, pad;
};

// Output shape, then the conv in double (bias included) of fp16 operands.
struct ConvResult {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

ConvResult conv64(const ConvCase& c, const std::vector<uint16_t>& x, const std::vector<uint16_t>& w,
                  const std::vector<uint16_t>& b) {
  const size_t sd = c.k.size();
  const int64_t cin_g = c.x[1] / c.groups, cout_g = c.cout / c.groups;
  std::vector<int64_t> wshape{c.cout, cin_g};
  wshape.insert(wshape.end(), c.k.begin(), c.k.end());
  // Output sizes and padding as MIL defines them.
  ConvResult r;
  r.shape = {c.x[0], c.cout};
  std::vector<int64_t> before(sd);
  for (size_t i = 0; i < sd; ++i) {
    int64_t in = c.x[2 + i], keff = (c.k[i] - 1) * c.dilations[i] + 1, s = c.strides[i], total = 0;
    if (c.pad_type == "custom") total = c.pad[2 * i] + c.pad[2 * i + 1], before[i] = c.pad[2 * i];
    if (c.pad_type == "same" || c.pad_type == "same_lower") {
      total = std::max<int64_t>(0, s * ((in + s - 1) / s) - in + keff - s);
      before[i] = c.pad_type == "same" ? total / 2 : (total + 1) / 2;
    }
    r.shape.push_back((in + total - keff) / s + 1);
  }
  std::vector<int64_t> xs = contiguous(c.x), ws = contiguous(wshape);
  std::vector<int64_t> o(r.shape.size(), 0);
  for (int64_t e = 0; e < element_count(r.shape); ++e) {
    int64_t g = o[1] / cout_g;
    double acc = half_to_float(b[size_t(o[1])]);
    for (int64_t ci = 0; ci < cin_g; ++ci)
      for (int64_t kidx = 0; kidx < element_count(c.k); ++kidx) {
        int64_t rest = kidx, xi = o[0] * xs[0] + (g * cin_g + ci) * xs[1], wi = o[1] * ws[0] + ci * ws[1];
        bool inside = true;
        for (size_t d = sd; d-- > 0;) {
          int64_t k = rest % c.k[d];
          rest /= c.k[d];
          int64_t pos = o[2 + d] * c.strides[d] + k * c.dilations[d] - before[d];
          if (pos < 0 || pos >= c.x[2 + d]) inside = false;
          xi += pos * xs[2 + d];
          wi += k * ws[2 + d];
        }
        if (inside) acc += double(half_to_float(w[size_t(wi)])) * half_to_float(x[size_t(xi)]);
      }
    r.values.push_back(acc);
    for (size_t d = r.shape.size(); d-- > 0;) {
      if (++o[d] < r.shape[d]) break;
      o[d] = 0;
    }
  }
  return r;
}

// The conv statement `y = conv(x)` with weight W and bias B from w.bin, b.bin.
std::string conv_statement(const ConvCase& c, const std::vector<int64_t>& out, const std::string& y,
                           const std::string& x) {
  std::vector<int64_t> wshape{c.cout, c.x[1] / c.groups};
  wshape.insert(wshape.end(), c.k.begin(), c.k.end());
  return fp16_const("W", wshape, "w.bin") + fp16_const("B", {c.cout}, "b.bin") + ints_const("st", c.strides) +
         ints_const("dl", c.dilations) + ints_const("pd", c.pad) +
         "        string pt = const()[name=string(\"pt\"), val=string(\"" + c.pad_type + "\")];\n"
         "        int32 gr = const()[name=string(\"gr\"), val=int32(" + std::to_string(c.groups) + ")];\n"
         "        " + tensor_type("fp16", out) + " " + y +
         " = conv(bias=B, dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=" + x + ")"
         "[name=string(\"" + y + "\")];\n";
}

struct Path {
  const char* name;
  bool reference, avx2;
};
const Path kPaths[] = {{"fast kernels, widest vectors", false, false},
                       {"fast kernels held to AVX2", false, true},
                       {"reference kernels", true, false}};

// Runs `text` on every path; each output must be within `ulps` (or `absolute`) of want.
void check_paths(const std::string& text, const std::vector<std::vector<uint8_t>>& inputs, const WeightResolver& w,
                 const std::vector<double>& want, double ulps, double absolute) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    HeldToAvx2 held(path.avx2);
    RunOptions options;
    options.weights = w;
    options.load.reference_kernels = path.reference;
    auto out = run_program(text, inputs, options);
    ASSERT_EQ(out.size(), 1u);
    // A clipped zero is +0, as the separate steps give it.
    expect_fp16_near(out[0], want, ulps, absolute, /*positive_zeros=*/true);
  }
}

TEST(ConvKernel, GroupsPaddingStridesDilationsMatchDoubleLoops) {
  const std::vector<ConvCase> cases = {
      // Register tiles: output channels short of a block of 8, several
      // groups, column strides of 2 and 3 (phases dealt by vectors and one
      // by one), odd and even padding before the columns, dilation across
      // phases, batches, 1-D and 3-D with a depth stride.
      {{1, 6, 9, 11}, {3, 3}, 4, 2, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{2, 4, 10, 7}, {2, 4}, 6, 1, "same", {2, 3}, {1, 1}, {0, 0, 0, 0}},
      {{1, 3, 8, 9}, {3, 2}, 5, 1, "custom", {1, 1}, {1, 2}, {2, 0, 1, 3}},
      {{1, 5, 30}, {5}, 3, 1, "same_lower", {2}, {1}, {0, 0}},
      {{1, 2, 4, 5, 6}, {2, 3, 2}, 4, 2, "valid", {1, 1, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}},
      {{1, 3, 5, 6, 7}, {3, 2, 3}, 9, 1, "valid", {2, 1, 1}, {1, 2, 1}, {0, 0, 0, 0, 0, 0}},
      {{2, 24, 11, 7}, {3, 3}, 16, 2, "custom", {2, 1}, {1, 2}, {1, 2, 0, 3}},
      {{1, 3, 23, 21}, {7, 7}, 8, 1, "custom", {2, 2}, {1, 1}, {3, 3, 3, 3}},  // a stem, odd padding
      {{1, 4, 9, 34}, {4, 4}, 10, 1, "custom", {2, 2}, {1, 1}, {2, 1, 2, 2}},  // even padding
      {{1, 2, 5, 90}, {3, 3}, 4, 1, "custom", {2, 2}, {1, 1}, {1, 1, 1, 1}},
      {{1, 3, 3, 3}, {2, 2}, 3, 1, "custom", {2, 2}, {1, 1}, {3, 2, 3, 4}},    // padding wider than the input
      // 13 weight blocks with a last one of 4 channels and 288 taps, over
      // bands of 5 and 4 rows (on two threads at AVX-512: runs of 73 and 58
      // positions, a full tile then a short one); a band whose 5 weight
      // blocks go in two parts; a run of exactly 48 (whole tiles at both
      // widths; two weight blocks, so that its one row is not cut into
      // runs of columns); a run of 5 (one vector).
      {{1, 32, 9, 13}, {3, 3}, 100, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{1, 16, 4, 9}, {3, 3}, 40, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{1, 9, 3, 50}, {3, 3}, 16, 1, "valid", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{1, 8, 5, 5}, {3, 3}, 40, 1, "valid", {2, 2}, {1, 1}, {0, 0, 0, 0}},
      // 29 input channels taken in blocks of 15 and 14 (10, 10 and 9 at
      // stride 2), in two bands of rows the second one shorter (on two
      // threads: 19 and 18 rows, 13 and 12 at stride 2).
      {{1, 29, 37, 30}, {3, 3}, 20, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{1, 29, 50, 30}, {3, 3}, 12, 1, "same", {2, 2}, {1, 1}, {0, 0, 0, 0}},
      // Windows too large to clear whole first: each row's padding written
      // on its own, without and with column phases.
      {{1, 3, 6, 2000}, {3, 3}, 4, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {{1, 3, 6, 4001}, {3, 3}, 4, 1, "same", {2, 2}, {1, 1}, {0, 0, 0, 0}},
      // 1-D with one weight block, its one row shared out in runs of
      // columns, each filling only the columns it reads, the last run
      // short (on two threads at AVX-512: 8 runs of 128, the last of 104;
      // 4 of 128, the last of 113; at AVX2 6 of 168 and 2 of 256); the
      // second with column phases, dilation and uneven padding.
      {{1, 6, 1000}, {3}, 5, 1, "same", {1}, {1}, {0, 0}},
      {{1, 5, 997}, {5}, 3, 1, "custom", {2}, {2}, {3, 2}},
      // The pointwise product.
      {{1, 16, 1, 40}, {1, 1}, 24, 1, "valid", {1, 1}, {1, 1}, {0, 0, 0, 0}},
      // One input channel per output channel: channel multipliers, strides,
      // dilations, rows longer than the kernel's 512-value chunk, 1-D, and
      // a conv of one input channel.
      {{1, 4, 12, 12}, {3, 3}, 4, 4, "valid", {1, 2}, {2, 1}, {0, 0, 0, 0}},
      {{1, 6, 13, 10}, {3, 3}, 12, 6, "same", {2, 1}, {1, 1}, {0, 0, 0, 0}},
      {{2, 5, 3, 600}, {3, 5}, 5, 5, "custom", {1, 1}, {1, 2}, {1, 1, 4, 3}},
      {{1, 4, 50}, {4}, 8, 4, "custom", {3}, {2}, {2, 5}},
      {{1, 1, 9, 8}, {2, 2}, 3, 1, "valid", {1, 1}, {1, 1}, {0, 0, 0, 0}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const ConvCase& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n));
    int64_t weights = c.cout * c.x[1] / c.groups * element_count(c.k);
    auto x = random_half(size_t(element_count(c.x)), 4, 1 + uint32_t(n));
    auto w = random_half(size_t(weights), 1, 20 + uint32_t(n));
    auto b = random_half(size_t(c.cout), 1, 40 + uint32_t(n));
    ConvResult want = conv64(c, x, w, b);
    std::string text = program(tensor_type("fp16", c.x) + " x", conv_statement(c, want.shape, "y", "x"), "y");
    check_paths(text, {bytes_of(x)}, resolver({{"w.bin", blob_file(fp16_payload(w))}, {"b.bin", blob_file(fp16_payload(b))}}),
                want.values, 1.0, 2e-3);
  }
}

// The steps after a conv that finish its result, with their double forms.
struct Stage {
  std::string statement;  // MIL with {in} and {out} for the names
  double (*apply)(double v, double residual);
};
const Stage kRelu{"relu(x={in})", [](double v, double) { return std::max(v, 0.0); }};
const Stage kRelu6{"relu6(x={in})", [](double v, double) { return std::min(std::max(v, 0.0), 6.0); }};
const Stage kClip{"clip(alpha=fp16(-0.5), beta=fp16(0.75), x={in})",
                  [](double v, double) { return std::min(std::max(v, -0.5), 0.75); }};
const Stage kLeaky{"leaky_relu(alpha=fp16(0.125), x={in})", [](double v, double) { return v >= 0 ? v : 0.125 * v; }};
const Stage kAdd{"add(x={in}, y=r)", [](double v, double r) { return v + r; }};
const Stage kAddFirst{"add(x=r, y={in})", [](double v, double r) { return v + r; }};

std::string substituted(std::string s, const std::string& in) {
  return s.replace(s.find("{in}"), 4, in);
}

TEST(ConvFusion, WriteBackStagesMatchDoubleReference) {
  struct Case {
    const char* name;
    ConvCase conv;
    std::vector<Stage> stages;
    size_t steps;      // in the compiled plan
    bool conv_output;  // the conv's own result is a second output too
  };
  const ConvCase tiles{{1, 12, 9, 10}, {3, 3}, 10, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}};
  const ConvCase strided{{1, 12, 9, 10}, {3, 3}, 10, 2, "same", {2, 2}, {1, 1}, {0, 0, 0, 0}};
  const ConvCase depthwise{{1, 10, 9, 10}, {3, 3}, 10, 10, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}};
  const ConvCase pointwise{{1, 12, 9, 10}, {1, 1}, 10, 1, "valid", {1, 1}, {1, 1}, {0, 0, 0, 0}};
  const std::vector<Case> cases = {
      {"relu", tiles, {kRelu}, 1, false},
      {"residual block ending", tiles, {kAdd, kRelu}, 1, false},
      {"three stages", tiles, {kRelu, kAddFirst, kRelu6}, 1, false},
      {"leaky relu", strided, {kLeaky}, 1, false},
      {"clip", tiles, {kClip}, 1, false},
      {"depthwise", depthwise, {kAdd, kRelu6}, 1, false},
      {"pointwise product", pointwise, {kRelu, kAdd, kLeaky}, 1, false},
      // More than the write-back takes: the fifth runs as a step of its own.
      {"five stages", tiles, {kRelu, kAdd, kClip, kLeaky, kRelu6}, 2, false},
      // A result read elsewhere too stays written out, and its relu a step.
      {"conv result returned", tiles, {kRelu}, 2, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& k = cases[n];
    SCOPED_TRACE(k.name);
    const ConvCase& c = k.conv;
    int64_t weights = c.cout * c.x[1] / c.groups * element_count(c.k);
    auto x = random_half(size_t(element_count(c.x)), 4, 60 + uint32_t(n));
    auto w = random_half(size_t(weights), 1, 70 + uint32_t(n));
    auto b = random_half(size_t(c.cout), 1, 80 + uint32_t(n));
    ConvResult want = conv64(c, x, w, b);
    auto r = random_half(want.values.size(), 2, 90 + uint32_t(n));
    const std::string t = tensor_type("fp16", want.shape);
    std::string body = conv_statement(c, want.shape, "c0", "x");
    for (size_t s = 0; s < k.stages.size(); ++s) {
      std::string in = "c" + std::to_string(s), out = "c" + std::to_string(s + 1);
      body += "        " + t + " " + out + " = " + substituted(k.stages[s].statement, in) + "[name=string(\"" + out + "\")];\n";
    }
    std::string y = "c" + std::to_string(k.stages.size());
    std::string text = program(tensor_type("fp16", c.x) + " x, " + t + " r", body, k.conv_output ? y + ", c0" : y);
    WeightResolver weights_files = resolver({{"w.bin", blob_file(fp16_payload(w))}, {"b.bin", blob_file(fp16_payload(b))}});
    CompileResult compiled = compile_program(text, weights_files);
    EXPECT_EQ(read_program_file(compiled.program_file).steps.size(), k.steps);
    if (k.conv_output) continue;  // the result of a plain conv is checked above
    for (size_t i = 0; i < want.values.size(); ++i)
      for (const Stage& s : k.stages) want.values[i] = s.apply(want.values[i], half_to_float(r[i]));
    check_paths(text, {bytes_of(x), bytes_of(r)}, weights_files, want.values, 1.0, 2e-3);
  }
}

// A residual computed after the conv cannot be added as the conv writes its
// result: the add stays a step, and the sum is still right.
TEST(ConvFusion, ResidualComputedLaterStaysAStep) {
  const ConvCase c{{1, 8, 6, 7}, {3, 3}, 8, 1, "same", {1, 1}, {1, 1}, {0, 0, 0, 0}};
  auto x = random_half(size_t(element_count(c.x)), 2, 5);
  auto w = random_half(size_t(8 * 8 * 9), 1, 6);
  auto b = random_half(8, 1, 7);
  ConvResult want = conv64(c, x, w, b);
  const std::string t = tensor_type("fp16", want.shape);
  std::string body = conv_statement(c, want.shape, "c0", "x") +
                     "        " + t + " e = exp(x=x)[name=string(\"e\")];\n"
                     "        " + t + " y = add(x=c0, y=e)[name=string(\"y\")];\n";
  std::string text = program(tensor_type("fp16", c.x) + " x", body, "y");
  WeightResolver files = resolver({{"w.bin", blob_file(fp16_payload(w))}, {"b.bin", blob_file(fp16_payload(b))}});
  EXPECT_EQ(read_program_file(compile_program(text, files).program_file).steps.size(), 2u);
  // Three roundings: the conv's and the exp's (half an ulp of values up to
  // 16 or so), then the sum's.
  for (size_t i = 0; i < want.values.size(); ++i) want.values[i] += std::exp(double(half_to_float(x[i])));
  check_paths(text, {bytes_of(x)}, files, want.values, 1.0, 1.6e-2);
}

}  // namespace
}  // namespace vorn::neural_engine::test
