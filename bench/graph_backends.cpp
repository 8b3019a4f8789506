// What the specialised graph backends buy on the software engine: a single
// activation loaded from a patched program file against a MIL compilation,
// and a 512 -> 256 projection at S = 16 run through the client connection
// (all positions in one evaluation) against the MIL program.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <filesystem>
#include <random>
#include <vector>

#include "frame/opcodes.h"
#include "graph/espresso_backend.h"
#include "graph/graph_executable.h"
#include "graph/hwx_backend.h"
#include "graph/mil_backend.h"
#include "runtime/ane_loader.h"

namespace {

using libvorn::graph::AneGraph;
using libvorn::graph::GraphGroup;
using vorn::frame::OpCode;

std::vector<uint16_t> random_half(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = static_cast<uint16_t>(_cvtss_sh(dist(gen), _MM_FROUND_TO_NEAREST_INT));
  return out;
}

struct OneNode {
  OneNode(OpCode op, int ic, int oc, int s, const std::vector<uint16_t>& w = {}) {
    const uint32_t x = graph.add_input("x", {1, ic, 1, s});
    graph.mark_output(graph.add_op(int32_t(op), {x}, {1, oc, 1, s}, w.empty() ? nullptr : w.data(), w.size() * 2), "");
    group = libvorn::graph::partition(graph).at(0);
  }
  AneGraph graph;
  GraphGroup group;
};

void BM_ActivationMilCompile(benchmark::State& state) {
  vorn::runtime::ane_init();
  OneNode tanh(OpCode::TANH, 64, 64, 256);
  for (auto _ : state) {
    vorn::runtime::AneProgram* program = libvorn::graph::MilBackend().compile(tanh.graph, tanh.group, "tanh");
    if (!program) state.SkipWithError(vorn::runtime::ane_last_error());
    vorn::runtime::ane_release(program);
  }
}
BENCHMARK(BM_ActivationMilCompile)->Iterations(200)->Unit(benchmark::kMicrosecond);

// TANH's words harvested at another shape, then patched into the RELU file.
void BM_ActivationHwxLoad(benchmark::State& state) {
  vorn::runtime::ane_init();
  libvorn::graph::HwxBackend backend;
  OneNode relu(OpCode::RELU, 64, 64, 256), tanh_elsewhere(OpCode::TANH, 32, 32, 64), tanh(OpCode::TANH, 64, 64, 256);
  vorn::runtime::ane_release(backend.compile(relu.graph, relu.group, "relu"));
  vorn::runtime::ane_release(backend.compile(tanh_elsewhere.graph, tanh_elsewhere.group, "tanh"));
  for (auto _ : state) {
    vorn::runtime::AneProgram* program = backend.compile(tanh.graph, tanh.group, "tanh");
    if (!program || program->input_names.empty()) state.SkipWithError("not loaded from the program file");
    vorn::runtime::ane_release(program);
  }
}
BENCHMARK(BM_ActivationHwxLoad)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Executing the compiled graph of one projection; arg 0 lets routing pick
// the client connection, arg 1 compiles it through MilBackend.
void BM_ProjectionS16(benchmark::State& state) {
  vorn::runtime::ane_init();
  const int ic = 512, oc = 256, s = 16;
  const auto w = random_half(size_t(ic) * oc, 1), x = random_half(size_t(ic) * s, 2);
  std::vector<uint16_t> y(size_t(oc) * s);
  OneNode node(OpCode::MATMUL, ic, oc, s, w);
  auto executable = libvorn::graph::compile_graph(node.graph);
  if (!executable) return state.SkipWithError("compile_graph failed");
  if (state.range(0) == 1) {
    executable->groups[0].program.reset(libvorn::graph::MilBackend().compile(node.graph, node.group, "mil"));
  }
  const bool client = executable->groups[0].program->client_model != nullptr;
  state.SetLabel(client ? "client connection" : "MIL");
  for (auto _ : state) {
    if (!libvorn::graph::execute_graph(*executable, {x.data()}, {x.size() * 2}, {y.data()}, {y.size() * 2})) {
      return state.SkipWithError(vorn::runtime::ane_last_error());
    }
  }
}
BENCHMARK(BM_ProjectionS16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
