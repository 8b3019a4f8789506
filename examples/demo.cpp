// The first program a new user runs: what the library is and what it runs on,
// the MIL text of a GELU program, then real runs through the C API on the
// Neural Engine (the software one on Linux), each checked against a plain
// double-precision computation.
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "libvorn.h"
#include "mil/single_op/single_op.h"

namespace {

// Converts with round-to-nearest via F16C. to_float widens exactly, since every fp16 value is
// representable as a float.
uint16_t to_half(float f) { return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }
float to_float(uint16_t h) { return _cvtsh_ss(h); }

// The values are normal with mean 0 and standard deviation scale, then rounded to fp16. The seed
// makes each call reproducible.
std::vector<uint16_t> random_halves(size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = to_half(dist(rng));
  return v;
}

// Prints which step failed along with the library's last error. It returns false so callers can
// write return fail(...).
bool fail(const char* what) {
  std::fprintf(stderr, "%s failed: %s\n", what, libvorn_last_error());
  return false;
}

// GELU (tanh approximation) on [1, C, 1, S].
bool run_gelu(int c, int s) {
  libvorn_shape_t shape = {{1, c, 1, s}, 4};
  libvorn_handle_t* op = libvorn_compile(LIBVORN_OP_GELU, shape, nullptr, 0);
  if (!op) return fail("compile GELU");
  std::vector<uint16_t> x = random_halves(size_t(c) * s, 2.0f, 1), y(x.size());
  // The handle is released right after the single execute and before the status is checked, so the
  // failure path cannot leak it.
  int status = libvorn_execute(op, x.data(), y.data(), shape);
  libvorn_release(op);
  if (status != LIBVORN_OK) return fail("execute GELU");
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double v = to_float(x[i]);
    // The reference starts from the fp16 input as converted back, so input rounding is excluded.
    // For example, v = 1 gives tanh(0.79788 × 1.044715) ≈ 0.6823 and a reference of about 0.8412.
    double ref = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    worst = std::fmax(worst, std::fabs(to_float(y[i]) - ref));
  }
  std::printf("GELU [1, %d, 1, %d]: largest difference from float64 %.2e\n", c, s, worst);
  return true;
}

// C = A * B with fp16 matrices; B becomes the weights of a cached program.
bool run_matmul(int m, int k, int n) {
  std::vector<uint16_t> a = random_halves(size_t(m) * k, 1.0f, 2);
  std::vector<uint16_t> b = random_halves(size_t(k) * n, 0.1f, 3), out(size_t(m) * n);
  // No handle is returned; b becomes the weights of a cached program.
  if (libvorn_matmul_f16(a.data(), b.data(), out.data(), m, k, n) != LIBVORN_OK) {
    return fail("matmul");
  }
  double worst = 0;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      double ref = 0;
      // Both matrices are row-major, a[i·k + p] and b[p·n + j], summed in double. For 128 × 256 ×
      // 64 that is 2,097,152 products, and the reported difference includes the fp16 rounding of
      // out.
      for (int p = 0; p < k; ++p) ref += double(to_float(a[size_t(i) * k + p])) * to_float(b[size_t(p) * n + j]);
      worst = std::fmax(worst, std::fabs(to_float(out[size_t(i) * n + j]) - ref));
    }
  }
  std::printf("matmul [%d x %d] x [%d x %d]: largest difference from float64 %.2e\n", m, k, k, n, worst);
  return true;
}

// A raw MIL program of one's own: relu on [1, 32, 1, 32].
bool run_raw_mil() {
  const char* mil =
      "program(1.3)\n"
      "[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}})]\n"
      "{\n"
      "    func main<ios18>(tensor<fp16, [1, 32, 1, 32]> a) {\n"
      "        tensor<fp16, [1, 32, 1, 32]> z = relu(x=a)[name=string(\"z\")];\n"
      "    } -> (z);\n"
      "}\n";
  libvorn_mil_t* program = libvorn_mil_compile(mil, nullptr, nullptr, nullptr, 0);
  if (!program) return fail("compile raw MIL");
  std::vector<uint16_t> x = random_halves(32 * 32, 1.0f, 4), y(x.size());
  const void* inputs[] = {x.data()};
  void* outputs[] = {y.data()};
  // One size array serves both the input and the output, since each is 1024 halves or 2048 bytes.
  size_t bytes[] = {x.size() * 2};
  int status = libvorn_mil_execute(program, inputs, bytes, 1, outputs, bytes, 1);
  libvorn_mil_release(program);
  if (status != LIBVORN_OK) return fail("execute raw MIL");
  size_t wrong = 0;
  // Each comparison yields a bool that adds 0 or 1. relu must match max(x, 0) exactly, whereas
  // GELU and matmul only report their largest difference.
  for (size_t i = 0; i < x.size(); ++i) wrong += to_float(y[i]) != std::fmax(to_float(x[i]), 0.0f);
  std::printf("raw MIL relu [1, 32, 1, 32]: %zu of %zu values differ from max(x, 0)\n", wrong, x.size());
  return wrong == 0;
}

}  // namespace

int main() {
  std::printf("libvorn %s\n", libvorn_version());

  libvorn_device_info_t info{};
  // The comma operator prints the failure first and then yields 1 as main's exit status.
  if (libvorn_device_info(&info) != LIBVORN_OK) return fail("device info"), 1;
  // An empty architecture string is printed as "(unknown)".
  std::printf("device: %s, %d cores, %d engines, available %d\n",
              info.architecture[0] ? info.architecture : "(unknown)", info.core_count,
              info.num_anes, info.available);
  // Exits with 1 before building any program if the runtime is unavailable.
  if (!libvorn_available()) {
    std::fprintf(stderr, "Neural Engine runtime unavailable\n");
    return 1;
  }

  // gelu_program reports errors by throwing, and any std::exception ends the demo with status 1.
  try {
    const vorn::mil::MilProgram gelu = vorn::mil::gelu_program(64, 256);
    std::printf("\nGELU program for C = 64, S = 256:\n%s\n", gelu.text.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GELU program failed: %s\n", e.what());
    return 1;
  }

  // The && chain short-circuits, so the first failing run skips the rest and the exit status
  // becomes 1.
  bool ok = run_gelu(64, 256) && run_matmul(128, 256, 64) && run_raw_mil();
  return ok ? 0 : 1;
}
