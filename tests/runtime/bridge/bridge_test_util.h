// What the bridge tests share: MIL programs for the software engine, fp16
// conversions independent of the engine's, pool-backed tensors, and a
// fixture that loads the framework.
#pragma once

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mil/mil_text.h"
#include "mil/weight_file.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/surface_pool.h"

namespace vorn::test {

inline uint16_t to_half(double v) { return _cvtss_sh(float(v), _MM_FROUND_TO_NEAREST_INT); }
inline double from_half(uint16_t h) { return double(_cvtsh_ss(h)); }

// A program [1, C, 1, S] in the generators' "type name" form: each statement
// is "{type} {name} = {op}({args})" with the activation type.
struct Statement {
  std::string name, op, args;
};
inline std::string mil_program(int c, int s, const std::vector<std::string>& params,
                               const std::vector<Statement>& statements, const std::string& returns) {
  const std::string type = mil::activation_type(1, c, 1, s);
  std::vector<std::pair<std::string, std::string>> typed;
  for (const auto& p : params) typed.emplace_back(type, p);
  std::string text = std::string(mil::kProgramHeader) + mil::function_head(typed);
  for (const auto& st : statements) {
    text += "        " + type + " " + st.name + " = " + st.op + "(" + st.args + ")[name=string(\"" + st.name +
            "\")];\n";
  }
  return text + mil::return_lines(returns);
}

// The single-op 1x1 convolution: y = W x with W [cout, cin] in weights/w.bin.
inline std::string conv_program(int cin, int cout, int s) {
  return std::string(mil::kProgramHeader) + mil::function_head({{mil::activation_type(1, cin, 1, s), "x"}}) +
         "        string pt = const()[name=string(\"pt\"), val=string(\"valid\")];\n"
         "        tensor<int32, [2]> st = const()[name=string(\"st\"), val=tensor<int32, [2]>([1,1])];\n"
         "        tensor<int32, [4]> pd = const()[name=string(\"pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
         "        tensor<int32, [2]> dl = const()[name=string(\"dl\"), val=tensor<int32, [2]>([1,1])];\n"
         "        int32 gr = const()[name=string(\"gr\"), val=int32(1)];\n"
         "        tensor<fp16, [" + std::to_string(cout) + "," + std::to_string(cin) + ",1,1]> W = "
         "const()[name=string(\"W\"), val=" + mil::weight_reference(cout, cin, 1, 1, "w.bin") + "];\n"
         "        " + mil::activation_type(1, cout, 1, s) +
         " y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=x)[name=string(\"y\")];\n" +
         mil::return_lines("y");
}

inline mil::WeightFile weight_file(const std::string& name, const std::vector<uint16_t>& values) {
  return {name, mil::build_weight_raw(values.data(), values.size() * 2).bytes};
}

// fp16 values in [-range, range), from a fixed seed.
inline std::vector<uint16_t> random_halves(size_t n, uint32_t seed, double range = 4.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> dist(-range, range);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = to_half(dist(generator));
  return v;
}

// One fp16 rounding of a value computed exactly, plus a small absolute
// allowance for fp32 accumulation.
inline bool close_to_reference(uint16_t got, double reference, double relative = 1.0 / 1024) {
  return std::fabs(from_half(got) - reference) <= relative * std::fabs(reference) + 1e-3;
}

// A pool buffer holding an fp16 tensor; goes back to the pool on destruction.
struct Tensor {
  Tensor(const std::vector<uint16_t>& values, uint64_t size = 0)
      : buffer(runtime::SurfacePool::instance().acquire(std::max<uint64_t>(size, values.size() * 2))),
        count(values.size()) {
    buffer->write(values.data(), values.size() * 2);
  }
  explicit Tensor(size_t count, uint64_t size = 0)
      : buffer(runtime::SurfacePool::instance().acquire(std::max<uint64_t>(size, count * 2))), count(count) {}
  ~Tensor() { runtime::SurfacePool::instance().release(buffer); }
  std::vector<uint16_t> values() const {
    std::vector<uint16_t> v(count);
    buffer->read(v.data(), count * 2);
    return v;
  }
  iosurface::SurfaceRef surface() const { return buffer->surface; }
  runtime::SurfaceBufferPtr buffer;
  size_t count = 0;
};

// Owns a compiled program for the length of a test.
struct ProgramPtr {
  explicit ProgramPtr(runtime::AneProgram* p) : p(p) {}
  ~ProgramPtr() { runtime::ane_release(p); }
  ProgramPtr(const ProgramPtr&) = delete;
  runtime::AneProgram* operator->() const { return p; }
  runtime::AneProgram* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  runtime::AneProgram* p;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable) << runtime::ane_load_error(); }
  static ProgramPtr compile(const std::string& text, const std::vector<mil::WeightFile>& weights = {},
                            const std::string& name = "test") {
    return ProgramPtr(runtime::ane_compile_load(text, weights, name));
  }
};

}  // namespace vorn::test
