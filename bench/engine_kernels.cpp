// Software Neural Engine kernels beside their peers in the same run: the 1x1
// convolution [1, 2048, 1, 512] -> 2048 channels through compile/load/evaluate
// (fp16 conversions included) beside OpenBLAS sgemm of the same shape, and the
// GELU, softmax and layer-norm programs libvorn generates, the layer_norm
// operation, the decoding-shaped 1x1 convs; sin, tan and atan
// beside their scalar definitions.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/platform/engine/single_op_texts.h"
#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/fp16.h"

namespace {

using namespace vorn;
using namespace vorn::neural_engine;

// The seeded generator makes every call with the same arguments reproducible. Values are uniform
// in [-range, range) and are converted with float_to_half.
std::vector<uint16_t> random_half(size_t n, float range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = float_to_half(u(rng));
  return v;
}

// Builds an in-memory weight file: a zero-filled 128-byte header followed by the fp16 payload. The
// header fields written are a count of 1 at byte 0, 2 at byte 4, a 32-bit marker at 64, 1 at 68,
// the payload's byte size at 72 and its offset (128) at 80. Every other header byte stays zero.
std::vector<uint8_t> weight_file(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> bytes(128 + values.size() * 2, 0);
  uint32_t count = 1, version = 2, sentinel = 0xDEADBEEF, dtype = 1;
  uint64_t size = values.size() * 2, offset = 128;
  std::memcpy(&bytes[0], &count, 4);
  std::memcpy(&bytes[4], &version, 4);
  std::memcpy(&bytes[64], &sentinel, 4);
  std::memcpy(&bytes[68], &dtype, 4);
  std::memcpy(&bytes[72], &size, 8);
  std::memcpy(&bytes[80], &offset, 8);
  // size is the payload length in bytes, so this copy covers every value.
  std::memcpy(&bytes[128], values.data(), size);
  return bytes;
}

// Each file name is prefixed with "@model_path/weights/", the path under which programs refer to
// it. The resolver does a linear search, returns the first entry whose path matches, and returns
// null for any path not listed.
WeightResolver weights(std::vector<std::pair<std::string, std::vector<uint16_t>>> files) {
  auto map = std::make_shared<std::vector<std::pair<std::string, foundation::Data>>>();
  for (auto& [name, values] : files)
    map->push_back({"@model_path/weights/" + name, std::make_shared<const foundation::Bytes>(weight_file(values))});
  // The lambda captures the shared_ptr by value, so the file bytes live as long as any copy of the
  // resolver.
  return [map](const std::string& path) -> foundation::Data {
    for (auto& [name, data] : *map)
      if (name == path) return data;
    return nullptr;
  };
}

// Owns one IOSurface of the requested allocation size and releases it when destroyed.
struct Surface {
  explicit Surface(size_t bytes) : ref(iosurface::create({{iosurface::kAllocSize, int64_t(bytes)}})) {}
  ~Surface() { iosurface::release(ref); }
  foundation::SurfaceRef ref;
};

// Compiles `text`, fills the input with random fp16 values and evaluates it
// once per iteration.
void run_program(benchmark::State& state, const std::string& text, const WeightResolver& resolver, int64_t elements,
                 const LoadOptions& options = {}, const CompileOptions& compile = {}) {
  std::string error;
  // The program is compiled with the compile options, then its program_file is loaded with the
  // load options. Load failures leave their text in error.
  auto program = load_program(compile_program(text, resolver, compile).program_file, &error, options);
  if (!program) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Both surfaces are sized from the program's first input and output, so callers need not repeat
  // the shape.
  Surface in(program->input_bytes(0)), out(program->output_bytes(0));
  // The input is filled once, before timing, with input_bytes / 2 halves drawn from ±4. The output
  // surface is never read.
  auto x = random_half(size_t(program->input_bytes(0) / 2), 4, 1);
  std::memcpy(iosurface::base_address(in.ref), x.data(), x.size() * 2);
  for (auto _ : state) {
    if (!program->evaluate({in.ref}, {out.ref}, &error)) state.SkipWithError(error.c_str());
  }
  // elements is the caller's work unit. For convolutions it is cin × cout × s multiply-adds; for
  // elementwise programs it is the tensor size. Items per second are therefore comparable between
  // rivals of the same shape.
  state.SetItemsProcessed(state.iterations() * elements);
}

void Conv1x1_Engine(benchmark::State& state) {
  // The weights are 2048 × 2048 = 4,194,304 halves (8 MiB). Each iteration counts 2048 × 2048 ×
  // 512 = 2,147,483,648 items.
  const int64_t cin = 2048, cout = 2048, s = 512;
  run_program(state, texts::conv(cin, cout, s), weights({{"weight.bin", random_half(size_t(cin * cout), 0.05f, 2)}}),
              cin * cout * s);
}

void Conv1x1_OpenBlasSgemm(benchmark::State& state) {
  const int64_t cin = 2048, cout = 2048, s = 512;
  // This is the same product in float32: W is cout × cin, X is cin × s and Y is cout × s, all
  // row-major.
  std::vector<float> w(size_t(cout * cin)), x(size_t(cin * s)), y(size_t(cout * s));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& v : w) v = u(rng) * 0.05f;
  for (auto& v : x) v = u(rng);
  for (auto _ : state) {
    // Computes Y = 1·W·X + 0·Y. The leading dimensions are the row lengths cin, s and s, and since
    // beta is 0, Y's old contents are not read.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(cout), int(s), int(cin), 1.0f, w.data(), int(cin),
                x.data(), int(s), 0.0f, y.data(), int(s));
    // Keeps the compiler from dropping the product, since y is never read.
    benchmark::DoNotOptimize(y.data());
  }
  // The item count is the same as in Conv1x1_Engine, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * cin * cout * s);
}

// Decoding-shaped products: few columns (S = 16), so the weights' bytes bound
// the time; the engine keeps them in fp16.
void conv_decode(benchmark::State& state, int64_t cout) {
  // With cout = 11008, each iteration counts 4096 × 11008 × 16 = 721,420,288 items, while the
  // weights take 86 MiB as fp16.
  const int64_t cin = 4096, s = 16;
  run_program(state, texts::conv(cin, cout, s), weights({{"weight.bin", random_half(size_t(cin * cout), 0.05f, 2)}}),
              cin * cout * s);
}
void Conv1x1Decode4096_Engine(benchmark::State& state) { conv_decode(state, 4096); }
void Conv1x1Decode11008_Engine(benchmark::State& state) { conv_decode(state, 11008); }

// Needs no weight files, so the resolver is empty. The [1, 1024, 1, 4096] tensor gives 4,194,304
// elements.
void Gelu_Engine(benchmark::State& state) { run_program(state, texts::gelu(1024, 4096), {}, 1024 * 4096); }

void Softmax_Engine(benchmark::State& state) { run_program(state, texts::softmax(1024, 4096), {}, 1024 * 4096); }

// The generated layer-norm program: the compiler runs its nine steps as one
// layer_norm step; the StepByStep variant keeps them (pass off).
void layer_norm_program(benchmark::State& state, bool fused) {
  // c = 768 and s = 2048 give 1,572,864 elements per evaluation.
  const int64_t c = 768, s = 2048;
  CompileOptions compile;
  compile.fuse_layer_norms = fused;
  // gamma (seed 4) and beta (seed 5) are length-c vectors in ±1, stored under the file names the
  // generated text refers to.
  run_program(state, texts::layer_norm(c, s),
              weights({{"gamma.bin", random_half(size_t(c), 1, 4)}, {"beta.bin", random_half(size_t(c), 1, 5)}}), c * s,
              {}, compile);
}
void LayerNorm_Engine(benchmark::State& state) { layer_norm_program(state, true); }
void LayerNormStepByStep_Engine(benchmark::State& state) { layer_norm_program(state, false); }

// The layer_norm operation itself over the channels (the kernel that reads
// along S in vectors), beside the generated program above it.
void LayerNormOp_Engine(benchmark::State& state) {
  const int64_t c = 768, s = 2048;
  // v is the type of a length-c fp16 vector, used for both the gamma and beta constants.
  std::string v = "tensor<fp16, [" + std::to_string(c) + "]>";
  // The axis constant [1] normalises along dimension 1, the channels, with epsilon 1e-05. The
  // gamma and beta blobs name the same files that the resolver on the next statement provides.
  std::string body =
      "        tensor<int32, [1]> ax = const()[name=string(\"ax\"), val=tensor<int32, [1]>([1])];\n"
      "        fp16 eps = const()[name=string(\"eps\"), val=fp16(1e-05)];\n" +
      texts::stmt(v, " g = const()[name=string(\"g\"), val=" + texts::blob(v, "gamma.bin") + "];\n") +
      texts::stmt(v, " b = const()[name=string(\"b\"), val=" + texts::blob(v, "beta.bin") + "];\n") +
      texts::stmt(texts::T(c, s), " y = layer_norm(axes=ax, beta=b, epsilon=eps, gamma=g, x=x)[name=string(\"y\")];\n");
  // frame wraps the body in a function that takes x of type T(c, s) and returns y.
  run_program(state, texts::frame(texts::T(c, s) + " x", body, "y"),
              weights({{"gamma.bin", random_half(size_t(c), 1, 4)}, {"beta.bin", random_half(size_t(c), 1, 5)}}), c * s);
}

// sin, tan and atan over [1, 1024, 1, 4096], vectorised beside the scalar definition.
std::string unary_program(const char* op) {
  std::string t = texts::T(1024, 4096);
  // A one-statement program that applies op elementwise to x. The output type is the same as the
  // input type.
  return texts::frame(t + " x", "        " + t + " y = " + op + "(x=x)[name=string(\"y\")];\n", "y");
}
void run_unary(benchmark::State& state, const char* op, bool scalar) {
  LoadOptions options;
  // The scalar variants differ only in this load option; the program text and compile options are
  // identical.
  options.reference_kernels = scalar;
  run_program(state, unary_program(op), {}, 1024 * 4096, options);
}
void Sin_Engine(benchmark::State& state) { run_unary(state, "sin", false); }
void Sin_ScalarDefinition(benchmark::State& state) { run_unary(state, "sin", true); }
void Tan_Engine(benchmark::State& state) { run_unary(state, "tan", false); }
void Tan_ScalarDefinition(benchmark::State& state) { run_unary(state, "tan", true); }
void Atan_Engine(benchmark::State& state) { run_unary(state, "atan", false); }
void Atan_ScalarDefinition(benchmark::State& state) { run_unary(state, "atan", true); }

}  // namespace

// Every benchmark reports in milliseconds, measuring process CPU time with real time used for the
// rate.
BENCHMARK(Conv1x1_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Conv1x1_OpenBlasSgemm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Conv1x1Decode4096_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Conv1x1Decode11008_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Gelu_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Softmax_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LayerNorm_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LayerNormStepByStep_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LayerNormOp_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Sin_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Sin_ScalarDefinition)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Tan_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Tan_ScalarDefinition)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Atan_Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Atan_ScalarDefinition)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
