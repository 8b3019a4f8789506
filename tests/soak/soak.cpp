// Soak: worker threads compile, run and release single ops, matmuls, raw MIL
// programs and graphs with overlapping keys (single activations among them,
// which load patched program files through the HWX path) for a bounded time
// while another thread flushes the cache and another reloads a program that
// two more threads run without pause.
// Every result is checked against a float64 reference. At the end nothing may be left: no cached bytes, no surface
// beyond what the pool keeps idle, no model directory, and resident memory
// no higher than after the warm-up (within a stated margin).
//   vorn_soak [seconds=60] [threads=4]
//   vorn_soak [seconds] [threads] memory   (the memory load below)
#include <immintrin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/compile_cache.h"
#include "libvorn.h"
#include "platform/foundation/temporary_directory.h"
#include "platform/iosurface/iosurface.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t to_half(double v) { return _cvtss_sh(float(v), _MM_FROUND_TO_NEAREST_INT); }
double from_half(uint16_t h) { return _cvtsh_ss(h); }

std::vector<uint16_t> random_half(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> dist(-2, 2);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = to_half(dist(rng));
  return v;
}

bool close(const std::vector<uint16_t>& got, const std::vector<double>& expected, double tolerance) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(from_half(got[i]) - expected[i]) <= tolerance * (1 + std::fabs(expected[i])))) return false;
  }
  return true;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Totals {
  std::atomic<long> operations{0}, wrong{0}, failed{0};
};

void fail(Totals& totals, const char* what) {
  if (totals.failed.fetch_add(1) < 5) std::fprintf(stderr, "soak: %s failed: %s\n", what, libvorn_last_error());
}

// Single op SILU on [1, C, 1, S] with C and S from small sets, so that keys repeat.
void single_op(std::mt19937& rng, Totals& totals) {
  const int c = 8 << (rng() % 2), s = 16 << (rng() % 2);
  const libvorn_shape_t shape{{1, c, 1, s}, 4};
  libvorn_handle_t* handle = libvorn_compile(LIBVORN_OP_SILU, shape, nullptr, 0);
  if (!handle) return fail(totals, "compile");
  auto x = random_half(size_t(c) * s, rng);
  std::vector<uint16_t> y(x.size());
  if (libvorn_execute(handle, x.data(), y.data(), shape) != 0) {
    fail(totals, "execute");
  } else {
    std::vector<double> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i) expected[i] = from_half(x[i]) / (1 + std::exp(-from_half(x[i])));
    if (!close(y, expected, 4e-3)) totals.wrong++;
  }
  libvorn_release(handle);
}

// C = A B through the engine (sizes multiples of 8), B from two seeds so that keys repeat.
void matmul(std::mt19937& rng, Totals& totals) {
  const int m = 16, k = 8 << (rng() % 2), n = 8;
  std::mt19937 weights_rng(rng() % 2);
  auto a = random_half(size_t(m) * k, rng), b = random_half(size_t(k) * n, weights_rng);
  std::vector<uint16_t> c(size_t(m) * n);
  if (libvorn_matmul_f16(a.data(), b.data(), c.data(), m, k, n) != 0) return fail(totals, "matmul");
  std::vector<double> expected(c.size(), 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j)
      for (int p = 0; p < k; ++p) expected[size_t(i) * n + j] += from_half(a[size_t(i) * k + p]) * from_half(b[size_t(p) * n + j]);
  if (!close(c, expected, 1e-2)) totals.wrong++;
}

// z = x + y of 64 values, compiled afresh (raw programs are never cached).
void raw_mil(std::mt19937& rng, Totals& totals) {
  static const char* kText =
      "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1, 1, 64]> x, tensor<fp16, [1, 1, 1, 64]> y) {\n"
      "        tensor<fp16, [1, 1, 1, 64]> z = add(x=x, y=y)[name=string(\"z\")];\n    } -> (z);\n}\n";
  libvorn_mil_t* program = libvorn_mil_compile(kText, nullptr, nullptr, nullptr, 0);
  if (!program) return fail(totals, "mil compile");
  auto x = random_half(64, rng), y = random_half(64, rng);
  std::vector<uint16_t> z(64);
  const void* inputs[] = {x.data(), y.data()};
  void* outputs[] = {z.data()};
  const size_t sizes[] = {128, 128};
  if (libvorn_mil_execute(program, inputs, sizes, 2, outputs, sizes, 1) != 0) {
    fail(totals, "mil execute");
  } else {
    std::vector<double> expected(64);
    for (size_t i = 0; i < 64; ++i) expected[i] = from_half(x[i]) + from_half(y[i]);
    if (!close(z, expected, 1e-3)) totals.wrong++;
  }
  libvorn_mil_release(program);
}

// Compiles and runs a graph of one [1, 8, 1, 32] input and output, and
// checks every value against f of the input; `what` names the step that fails.
template <class F>
void run_small_graph(libvorn_graph_t* g, const char* what, F f, std::mt19937& rng, Totals& totals) {
  libvorn_compiled_graph_t* compiled = libvorn_graph_compile(g);
  libvorn_graph_release(g);
  if (!compiled) return fail(totals, (std::string(what) + " compile").c_str());
  auto in = random_half(size_t(8) * 32, rng);
  std::vector<uint16_t> out(in.size());
  const void* inputs[] = {in.data()};
  void* outputs[] = {out.data()};
  const size_t sizes[] = {in.size() * 2};
  if (libvorn_graph_execute(compiled, inputs, sizes, 1, outputs, sizes, 1) != 0) {
    fail(totals, (std::string(what) + " execute").c_str());
  } else {
    std::vector<double> expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) expected[i] = f(from_half(in[i]));
    if (!close(out, expected, 4e-3)) totals.wrong++;
  }
  libvorn_compiled_graph_release(compiled);
}

const libvorn_shape_t kSmallGraphShape{{1, 8, 1, 32}, 4};

// tanh(x + x) as a graph.
void graph(std::mt19937& rng, Totals& totals) {
  libvorn_graph_t* g = libvorn_graph_create();
  const uint32_t x = uint32_t(libvorn_graph_add_input(g, "x", &kSmallGraphShape));
  const uint32_t both[] = {x, x};
  const uint32_t sum = uint32_t(libvorn_graph_add_op(g, LIBVORN_OP_ADD, both, 2, &kSmallGraphShape, nullptr, 0));
  const uint32_t y = uint32_t(libvorn_graph_add_op(g, LIBVORN_OP_TANH, &sum, 1, &kSmallGraphShape, nullptr, 0));
  libvorn_graph_mark_output(g, y, "y");
  run_small_graph(g, "graph", [](double v) { return std::tanh(2 * v); }, rng, totals);
}

// One activation as a graph: after the first MIL compilation of the shape,
// the others load a patched copy of its program file (the HWX path).
void activation_graph(std::mt19937& rng, Totals& totals) {
  const int kinds[] = {LIBVORN_OP_RELU, LIBVORN_OP_TANH, LIBVORN_OP_SIGMOID};
  const int op = kinds[rng() % 3];
  libvorn_graph_t* g = libvorn_graph_create();
  const uint32_t x = uint32_t(libvorn_graph_add_input(g, "x", &kSmallGraphShape));
  const uint32_t y = uint32_t(libvorn_graph_add_op(g, op, &x, 1, &kSmallGraphShape, nullptr, 0));
  libvorn_graph_mark_output(g, y, "y");
  run_small_graph(g, "activation", [op](double v) {
    return op == LIBVORN_OP_RELU ? std::max(v, 0.0) : op == LIBVORN_OP_TANH ? std::tanh(v) : 1 / (1 + std::exp(-v));
  }, rng, totals);
}

// A projection at S = 16: served from a compiled-model bundle through the
// client connection (the Espresso path).
void projection_graph(std::mt19937& rng, Totals& totals) {
  const int ic = 8, oc = 8, s = 16;
  const libvorn_shape_t in_shape{{1, ic, 1, s}, 4}, out_shape{{1, oc, 1, s}, 4};
  std::mt19937 weights_rng(rng() % 2);
  const auto w = random_half(size_t(ic) * oc, weights_rng);
  libvorn_graph_t* g = libvorn_graph_create();
  const uint32_t x = uint32_t(libvorn_graph_add_input(g, "x", &in_shape));
  const uint32_t y = uint32_t(libvorn_graph_add_op(g, LIBVORN_OP_MATMUL, &x, 1, &out_shape, w.data(), w.size() * 2));
  libvorn_graph_mark_output(g, y, "y");
  libvorn_compiled_graph_t* compiled = libvorn_graph_compile(g);
  libvorn_graph_release(g);
  if (!compiled) return fail(totals, "projection compile");
  auto in = random_half(size_t(ic) * s, rng);
  std::vector<uint16_t> out(size_t(oc) * s);
  const void* inputs[] = {in.data()};
  void* outputs[] = {out.data()};
  const size_t in_sizes[] = {in.size() * 2}, out_sizes[] = {out.size() * 2};
  if (libvorn_graph_execute(compiled, inputs, in_sizes, 1, outputs, out_sizes, 1) != 0) {
    fail(totals, "projection execute");
  } else {
    std::vector<double> expected(out.size(), 0.0);
    for (int o = 0; o < oc; ++o)
      for (int t = 0; t < s; ++t)
        for (int i = 0; i < ic; ++i)
          expected[size_t(o) * s + t] += from_half(w[size_t(i) * oc + o]) * from_half(in[size_t(i) * s + t]);
    // The bundle path computes position 0 only and leaves the others zero.
    bool ok = true;
    for (int o = 0; o < oc; ++o) {
      const double got = from_half(out[size_t(o) * s]), want = expected[size_t(o) * s];
      ok = ok && std::fabs(got - want) <= 1e-2 * (1 + std::fabs(want));
    }
    if (!ok) totals.wrong++;
  }
  libvorn_compiled_graph_release(compiled);
}

size_t entries(const std::filesystem::path& dir) {
  size_t count = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(dir, ignored); it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

}  // namespace

// The memory load: threads compiling, running and releasing tiny single ops
// (random op, C and S up to 64) and matmuls (sides up to 64) while the cache
// is flushed every 20 ms. Resident memory is printed every second; it must
// stay under 64 MB and, after the first ten seconds, within 4 MB of what it
// was then.
void tiny_single_op(std::mt19937& rng, Totals& totals) {
  const int c = 8 * int(1 + rng() % 8), s = 16 * int(1 + rng() % 4);
  const libvorn_shape_t shape{{1, c, 1, s}, 4};
  const int ops[] = {LIBVORN_OP_SILU, LIBVORN_OP_GELU, LIBVORN_OP_SOFTMAX, LIBVORN_OP_AVG_POOL};
  libvorn_handle_t* handle = libvorn_compile(ops[rng() % 4], shape, nullptr, 0);
  if (!handle) return fail(totals, "compile");
  auto x = random_half(size_t(c) * s, rng);
  std::vector<uint16_t> y(x.size());
  if (libvorn_execute(handle, x.data(), y.data(), shape) != 0) fail(totals, "execute");
  libvorn_release(handle);
}

void tiny_matmul(std::mt19937& rng, Totals& totals) {
  const int m = 8 * int(1 + rng() % 8), k = 8 * int(1 + rng() % 8), n = 8 * int(1 + rng() % 8);
  auto a = random_half(size_t(m) * k, rng), b = random_half(size_t(k) * n, rng);
  std::vector<uint16_t> c(size_t(m) * n);
  if (libvorn_matmul_f16(a.data(), b.data(), c.data(), m, k, n) != 0) return fail(totals, "matmul");
  std::vector<double> expected(c.size(), 0.0);
  for (int i = 0; i < m; ++i)
    for (int p = 0; p < k; ++p)
      for (int j = 0; j < n; ++j)
        expected[size_t(i) * n + j] += from_half(a[size_t(i) * k + p]) * from_half(b[size_t(p) * n + j]);
  if (!close(c, expected, 2e-2)) totals.wrong++;
}

int memory_load(double seconds, int threads) {
  Totals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(777 + t);
      while (!stop.load()) {
        (rng() % 2 ? tiny_single_op : tiny_matmul)(rng, totals);
        totals.operations++;
      }
    });
  }
  std::thread flusher([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      libvorn_cache_flush();
    }
  });
  const auto start = Clock::now();
  long at_ten_kib = 0, peak_kib = 0, peak_after_ten_kib = 0;
  for (int second = 1; second <= int(seconds); ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const long rss = resident_kib();
    peak_kib = std::max(peak_kib, rss);
    if (second == 10) at_ten_kib = rss;
    if (second > 10) peak_after_ten_kib = std::max(peak_after_ten_kib, rss);
    std::printf("soak memory: %3d s  %6.1f MB resident  %ld operations\n", second, rss / 1024.0,
                totals.operations.load());
    std::fflush(stdout);
  }
  stop = true;
  for (auto& w : workers) w.join();
  flusher.join();
  const bool flat = seconds <= 10 || peak_after_ten_kib - at_ten_kib <= 4 * 1024;
  const bool ok = totals.wrong == 0 && totals.failed == 0 && peak_kib < 64 * 1024 && flat;
  std::printf("soak memory: %ld operations on %d threads, %ld wrong, %ld failures; peak %.1f MB, %.1f MB at 10 s, "
              "%.1f MB peak after\n",
              totals.operations.load(), threads, totals.wrong.load(), totals.failed.load(), peak_kib / 1024.0,
              at_ten_kib / 1024.0, peak_after_ten_kib / 1024.0);
  std::printf("soak memory: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (argc > 3 && std::string(argv[3]) == "memory") {
    if (libvorn_available() != 1) return 2;
    libvorn_set_log_level(0);
    return memory_load(seconds, threads);
  }
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !*tmp) {
    std::fprintf(stderr, "soak: set TMPDIR to an empty directory of its own\n");
    return 2;
  }
  if (libvorn_available() != 1) {
    std::fprintf(stderr, "soak: runtime not available: %s\n", libvorn_last_error());
    return 2;
  }
  libvorn_set_log_level(0);
  // A small budget, so that entries are evicted while handles still hold them.
  const uint64_t budget = 256 * 1024;
  vorn::core::CompileCache::instance().set_capacity_for_testing(budget);

  // Model directories and bundles all live in the process's private directory.
  const std::string private_dir = vorn::foundation::temporary_directory();
  Totals totals;
  std::atomic<bool> stop{false};
  std::atomic<long> over_budget{0}, flushes{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      void (*const kinds[])(std::mt19937&, Totals&) = {single_op, matmul, raw_mil, graph, activation_graph,
                                                             projection_graph};
      while (!stop.load()) {
        kinds[rng() % 6](rng, totals);
        totals.operations++;
      }
    });
  }
  std::thread flusher([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (libvorn_cache_size_bytes() > budget) over_budget++;
      libvorn_cache_flush();
      flushes++;
    }
  });

  // Reloads one program from its model directory again and again while two
  // threads run it without pause (and the workers compile and release around
  // it): no run may fail or give another result.
  std::atomic<long> reloads{0}, reload_runs{0};
  const libvorn_shape_t reload_shape{{1, 16, 1, 32}, 4};
  libvorn_handle_t* reloaded = libvorn_compile(LIBVORN_OP_SILU, reload_shape, nullptr, 0);
  if (!reloaded) fail(totals, "reloader compile");
  std::thread reloader([&] {
    while (reloaded && !stop.load()) {
      if (libvorn_delta_reload(reloaded) != 0) {
        fail(totals, "delta reload");
        break;
      }
      reloads++;
    }
  });
  std::vector<std::thread> reload_runners;
  for (int t = 0; reloaded && t < 2; ++t) {
    reload_runners.emplace_back([&, t] {
      std::mt19937 rng(99 + t);
      while (!stop.load()) {
        auto x = random_half(16 * 32, rng);
        std::vector<uint16_t> y(x.size());
        reload_runs++;
        if (libvorn_execute(reloaded, x.data(), y.data(), reload_shape) != 0) {
          fail(totals, "execute during reloads");
          continue;
        }
        std::vector<double> expected(x.size());
        for (size_t i = 0; i < x.size(); ++i) expected[i] = from_half(x[i]) / (1 + std::exp(-from_half(x[i])));
        if (!close(y, expected, 4e-3)) totals.wrong++;
      }
    });
  }

  // Resident memory: the peak after a warm-up of a fifth of the run.
  long warm_kib = 0, peak_kib = 0;
  const auto warm_up = start + std::chrono::duration<double>(seconds / 5);
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rss = resident_kib();
    if (Clock::now() >= warm_up) {
      if (warm_kib == 0) warm_kib = rss;
      peak_kib = std::max(peak_kib, rss);
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
  flusher.join();
  reloader.join();
  for (auto& r : reload_runners) r.join();
  libvorn_release(reloaded);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  libvorn_cache_flush();
  const long final_kib = resident_kib();
  const int64_t surfaces = vorn::iosurface::live_surface_count();
  const size_t left = entries(private_dir);

  std::printf("soak: %ld operations on %d threads in %.1f s (%ld cache flushes)\n", totals.operations.load(),
              threads, elapsed, flushes.load());
  std::printf("soak: %ld reloads of one program while 2 threads ran it %ld times\n", reloads.load(),
              reload_runs.load());
  std::printf("soak: %ld wrong results, %ld failures, cache over budget %ld times, %llu cached bytes at the end\n",
              totals.wrong.load(), totals.failed.load(), over_budget.load(),
              (unsigned long long)libvorn_cache_size_bytes());
  std::printf("soak: resident memory %.1f MB after warm-up, peak %.1f MB, final %.1f MB\n", warm_kib / 1024.0,
              peak_kib / 1024.0, final_kib / 1024.0);
  std::printf("soak: %lld surfaces alive at the end (idle in the pool), %zu entries left in %s\n",
              (long long)surfaces, left, private_dir.c_str());

  // The pool keeps at most 4 idle buffers per size, and the soak uses a handful of sizes.
  const bool ok = totals.wrong == 0 && totals.failed == 0 && over_budget == 0 && libvorn_cache_size_bytes() == 0 &&
                  surfaces <= 64 && left == 0 && peak_kib - warm_kib <= 32 * 1024;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
