// What a statistics run costs over a plain one: two counter samples, their
// delta and the reduction, on a small program (where the bracket dominates)
// and on a 4 MiB elementwise one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libvorn.h"

namespace {

const std::string kHeader =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n{\n";

std::string relu_program(int channels, int seq) {
  const std::string t = "tensor<fp16, [1, " + std::to_string(channels) + ", 1, " + std::to_string(seq) + "]>";
  return kHeader + "    func main<ios18>(" + t + " x) {\n        " + t +
         " y = relu(x=x)[name=string(\"y\")];\n    } -> (y);\n}\n";
}

// range(0): channels (seq 4096 or 16); range(1): 1 for statistics.
void BM_MilRun(benchmark::State& state) {
  const int channels = int(state.range(0)), seq = channels == 16 ? 16 : 4096;
  libvorn_mil_t* handle = libvorn_mil_compile(relu_program(channels, seq).c_str(), nullptr, nullptr, nullptr, 0);
  if (!handle) {
    state.SkipWithError(libvorn_last_error());
    return;
  }
  const size_t bytes = size_t(channels) * seq * 2;
  std::vector<uint16_t> x(bytes / 2, 0x3C00), y(bytes / 2);
  const void* inputs[] = {x.data()};
  void* outputs[] = {y.data()};
  const size_t sizes[] = {bytes};
  libvorn_mil_stats_t stats{};
  for (auto _ : state) {
    const int status = state.range(1) ? libvorn_mil_execute_stats(handle, inputs, sizes, 1, outputs, sizes, 1, &stats)
                                      : libvorn_mil_execute(handle, inputs, sizes, 1, outputs, sizes, 1);
    if (status != LIBVORN_OK) state.SkipWithError(libvorn_last_error());
  }
  if (state.range(1)) state.counters["available"] = stats.available;
  libvorn_mil_release(handle);
}
BENCHMARK(BM_MilRun)->ArgNames({"channels", "stats"})->Args({16, 0})->Args({16, 1})->Args({256, 0})->Args({256, 1});

}  // namespace
BENCHMARK_MAIN();
