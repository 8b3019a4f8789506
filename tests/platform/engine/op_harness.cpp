/*
 * Runs each harness case through the engine and checks its outputs against a float64 reference.
 * run_case fills missing inputs with seeded random halves and encodes them, rounding the values to
 * what their dtype holds. It then builds the program text, runs it on the reference kernels, the
 * vectorised kernels and, where wide_vectors() holds, an AVX2 pass, and decodes and compares every
 * output. Float outputs feed a per-operation worst-ulp table kept in a static map. A global gtest
 * environment prints that table after the last test and, on unfiltered runs, checks that every MIL
 * operation has a case or is folded at load.
 */
#include "platform/engine/op_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine::test {
namespace {

// Anything not listed takes one byte, including bool, int8, uint8 and unknown dtype strings;
// encode and decode use this as the element stride.
size_t dtype_bytes(const std::string& d) {
  if (d == "fp16" || d == "int16" || d == "uint16") return 2;
  if (d == "fp32" || d == "int32") return 4;
  return 1;  // bool, int8, uint8
}

bool is_float(const std::string& d) { return d == "fp16" || d == "fp32"; }

// Values rounded to what the tensor can hold, and their bytes.
std::vector<uint8_t> encode(const HarnessTensor& t, std::vector<double>* values) {
  // Values are written back rounded, so the reference computes on exactly what the engine
  // receives; for example, 0.1 as fp16 becomes 0.0999755859375.
  size_t n = size_t(element_count(t.shape));
  std::vector<uint8_t> bytes(n * dtype_bytes(t.dtype));
  for (size_t i = 0; i < n; ++i) {
    double v = (*values)[i];
    uint8_t* at = bytes.data() + i * dtype_bytes(t.dtype);
    if (t.dtype == "fp16") {
      uint16_t h = float_to_half(float(v));
      std::memcpy(at, &h, 2);
      v = half_to_float(h);
    } else if (t.dtype == "fp32") {
      float f = float(v);
      std::memcpy(at, &f, 4);
      v = f;
    } else if (t.dtype == "int32") {
      int32_t x = int32_t(v);
      std::memcpy(at, &x, 4);
      v = x;
    } else if (t.dtype == "int16" || t.dtype == "uint16") {
      // Converting through int32 truncates toward zero and then wraps: -1 stores 65535, which
      // reads back as 65535 for uint16 and -1 for int16.
      uint16_t x = uint16_t(int32_t(v));
      std::memcpy(at, &x, 2);
      v = t.dtype == "int16" ? double(int16_t(x)) : double(x);
    } else if (t.dtype == "int8" || t.dtype == "uint8") {
      uint8_t x = uint8_t(int32_t(v));
      *at = x;
      v = t.dtype == "int8" ? double(int8_t(x)) : double(x);
    } else {
      *at = v != 0;
      v = v != 0;
    }
    (*values)[i] = v;
  }
  return bytes;
}

std::vector<double> decode(const HarnessTensor& t, const std::vector<uint8_t>& bytes) {
  size_t n = size_t(element_count(t.shape));
  std::vector<double> out(n);
  // If the engine returned fewer bytes than the shape needs, the loop stops and leaves the
  // remaining elements at 0 instead of reading past the buffer.
  for (size_t i = 0; i < n && (i + 1) * dtype_bytes(t.dtype) <= bytes.size(); ++i) {
    const uint8_t* at = bytes.data() + i * dtype_bytes(t.dtype);
    if (t.dtype == "fp16") {
      uint16_t h;
      std::memcpy(&h, at, 2);
      out[i] = half_to_float(h);
    } else if (t.dtype == "fp32") {
      float f;
      std::memcpy(&f, at, 4);
      out[i] = f;
    } else if (t.dtype == "int32") {
      int32_t x;
      std::memcpy(&x, at, 4);
      out[i] = x;
    } else if (t.dtype == "int16" || t.dtype == "uint16") {
      uint16_t x;
      std::memcpy(&x, at, 2);
      out[i] = t.dtype == "int16" ? double(int16_t(x)) : double(x);
    } else if (t.dtype == "int8") {
      out[i] = int8_t(*at);
    } else {
      // uint8 and bool are both read as unsigned bytes.
      out[i] = *at;
    }
  }
  return out;
}

}  // namespace

// A function-local static, so the map exists before the first run_case and is still alive when the
// environment's TearDown reads it.
std::map<std::string, double>& worst_errors() {
  static std::map<std::string, double> errors;
  return errors;
}

// A scalar has an empty shape and is typed by its dtype alone.
std::string type_of(const HarnessTensor& t) { return t.shape.empty() ? t.dtype : tensor_type(t.dtype, t.shape); }

std::string harness_program(const HarnessCase& c) {
  std::string params, outs;
  for (const HarnessTensor& t : c.inputs) params += (params.empty() ? "" : ", ") + type_of(t) + " " + t.name;
  for (const HarnessTensor& t : c.outputs) outs += (outs.empty() ? "" : ", ") + t.name;
  return program(params, c.body, outs);
}

void run_case(const HarnessCase& c) {
  SCOPED_TRACE(c.op + (c.label.empty() ? "" : " (" + c.label + ")"));
  std::vector<std::vector<uint8_t>> in_bytes;
  Tensors in_values;
  // The seed restarts at 1 for each case and steps once per random input, so a case's random
  // inputs are the same on every run.
  uint32_t seed = 1;
  for (const HarnessTensor& t : c.inputs) {
    std::vector<double> v = t.values;
    if (v.empty()) {
      for (uint16_t h : random_half(size_t(element_count(t.shape)), float(t.range), seed++)) {
        // Integer and bool inputs take the rounded half; encode then wraps it or maps it to 0 or
        // 1.
        v.push_back(is_float(t.dtype) ? double(half_to_float(h)) : std::round(double(half_to_float(h))));
      }
    }
    // ASSERT returns from run_case, so a values list of the wrong length stops the case before
    // anything is encoded.
    ASSERT_EQ(v.size(), size_t(element_count(t.shape))) << t.name;
    in_bytes.push_back(encode(t, &v));
    in_values.push_back(v);
  }
  // The reference sees the values after encode's rounding, not the raw ones.
  Tensors want = c.reference(in_values);
  ASSERT_EQ(want.size(), c.outputs.size());
  const std::string text = harness_program(c);
  // VORN_HARNESS_CORPUS=dir writes every case's text there: the MIL fuzz
  // target's corpus starts from them (tests/fuzz/corpus/mil_frontend_fuzz).
  if (const char* corpus = std::getenv("VORN_HARNESS_CORPUS")) {
    // The counter runs across all cases in the process, so repeated ops still get distinct file
    // names.
    static int written = 0;
    std::string name = c.op;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::ofstream(std::string(corpus) + "/" + name + "_" + std::to_string(written++) + ".mil") << text;
  }
  // operator[] creates a zero entry even for cases with only integer or bool outputs, and
  // TearDown's coverage check relies on that entry existing.
  double& worst = worst_errors()[c.op];
  // The vectorised kernels again at AVX2 width where the machine picks
  // AVX-512, so both widths meet the reference here.
  enum class Path { reference, vectorised, avx2 };
  for (Path path : {Path::reference, Path::vectorised, Path::avx2}) {
    // The AVX2 pass is skipped unless wide_vectors() is true.
    if (path == Path::avx2 && !wide_vectors()) continue;
    const bool reference = path == Path::reference;
    SCOPED_TRACE(reference ? "reference kernels" : path == Path::avx2 ? "AVX2 kernels" : "vectorised kernels");
    HeldToAvx2 held(path == Path::avx2);
    RunOptions options;
    options.weights = c.weights;
    options.load.reference_kernels = reference;
    std::vector<std::vector<uint8_t>> got;
    try {
      got = run_program(text, in_bytes, options);
    } catch (const std::exception& e) {
      // FAIL returns from run_case, so a path that throws also skips the paths after it.
      FAIL() << e.what() << "\n" << text;
    }
    ASSERT_EQ(got.size(), c.outputs.size()) << text;
    for (size_t o = 0; o < c.outputs.size(); ++o) {
      const HarnessTensor& out = c.outputs[o];
      ASSERT_EQ(want[o].size(), size_t(element_count(out.shape))) << out.name;
      std::vector<double> values = decode(out, got[o]);
      size_t bad = 0;
      for (size_t i = 0; i < values.size(); ++i) {
        double g = values[i], w = want[o][i];
        bool ok;
        if (is_float(out.dtype)) {
          double u = ulps16(g, w);
          // Values below the absolute tolerance (cancellations next to zero) stay out of the table.
          if (std::fabs(w) >= c.absolute && u < 1e9) worst = std::max(worst, u);
          ok = near16(g, w, c.ulps, c.absolute);
        } else {
          ok = g == w;
        }
        // Only the first five mismatches of an output are printed; bad keeps counting, so
        // EXPECT_EQ reports the full total.
        if (!ok && bad++ < 5) ADD_FAILURE() << out.name << "[" << i << "]: got " << g << ", want " << w;
      }
      EXPECT_EQ(bad, 0u) << out.name;
    }
  }
}

HarnessCase unary_case(const std::string& op, const std::string& extra, std::function<double(double)> f,
                       double range, double ulps, double absolute) {
  HarnessCase c;
  c.op = op;
  c.label = extra;
  // [3, 5, 37] holds 555 elements; y is given the same type as x.
  HarnessTensor x = tensor("x", "fp16", {3, 5, 37}, {}, range);
  c.inputs = {x};
  c.outputs = {tensor("y", "fp16", {3, 5, 37})};
  // extra is appended as further arguments, so extra "alpha = fp16(0.5)" gives "op(x = x, alpha =
  // fp16(0.5))".
  c.body = "        " + type_of(x) + " y = " + op + "(x = x" + (extra.empty() ? "" : ", " + extra) +
           ")[name = string(\"y\")];\n";
  c.reference = [f](const Tensors& in) {
    std::vector<double> y;
    for (double v : in[0]) y.push_back(f(v));
    return Tensors{y};
  };
  c.ulps = ulps;
  c.absolute = absolute;
  return c;
}

namespace {

// The compressed-weight ops leave no step in a plan: they fold into constants
// at load, so the harness names them here instead of running them.
const std::set<std::string>& folded_at_load() {
  static const std::set<std::string> folded = {
      "constexpr_affine_dequantize",     "constexpr_cast",
      "constexpr_lut_to_dense",          "constexpr_sparse_to_dense",
      "constexpr_blockwise_shift_scale", "constexpr_lut_to_sparse",
      "constexpr_sparse_blockwise_shift_scale",
  };
  return folded;
}

// True when this run selected every test: cases run in other suites too
// (compressed weights, model programs), so a filtered run proves nothing.
bool every_test_ran() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  return unit.test_to_run_count() == unit.total_test_count();
}

// Prints the table of worst errors after the last test, and fails when an
// operation of mil_ops.inc went through no case: every operation has one or
// is folded at load.
class ErrorTable : public ::testing::Environment {
 public:
  void TearDown() override {
    if (worst_errors().empty()) return;
    std::printf("\nWorst error per operation against float64 (fp16 ulps, both kernel paths):\n");
    for (const auto& [op, ulps] : worst_errors()) std::printf("  %-36s %6.2f\n", op.c_str(), ulps);
    // A filtered run still prints the table but skips the coverage check.
    if (!every_test_ran()) return;
    for (const std::string& name : folded_at_load()) {
      // Each listed name must parse as an operation, so a misspelt entry fails here.
      EXPECT_TRUE(mil_op_from_name(name)) << name << " is not an operation";
    }
    for (size_t code = 0; code < size_t(MilOp::count); ++code) {
      const std::string name = mil_op_name(MilOp(code));
      const bool folded = folded_at_load().count(name) > 0;
      if (folded) {
        // rfind with position 0 is a prefix test: it returns 0 only when the name starts with
        // "constexpr_".
        EXPECT_EQ(name.rfind("constexpr_", 0), 0u) << name << " is listed as folded at load";
      }
      // Every code below MilOp::count needs either a folded entry or a worst_errors entry.
      EXPECT_TRUE(folded || worst_errors().count(name) > 0)
          << "the operation harness has no case for " << name
          << " (every operation of mil_ops.inc has one, or is folded at load)";
    }
  }
};
// Registered during static initialisation; gtest owns the environment and calls its TearDown after
// all tests.
[[maybe_unused]] ::testing::Environment* const kErrorTable = ::testing::AddGlobalTestEnvironment(new ErrorTable);
}  // namespace

}  // namespace vorn::neural_engine::test
