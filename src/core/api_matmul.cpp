// Row-major matrix products: on the Neural Engine as a cached 1x1
// convolution whose weights are B, else exactly on the CPU.
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/compile_cache.h"
#include "core/fp16_convert.h"
#include "frame/errors.h"
#include "frame/settings.h"
#include "core/matmul_cpu.h"
#include "core/pool_lease.h"
#include "libvorn.h"
#include "mil/single_op/single_op.h"
#include "mil/weight_file.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::core {
namespace {

bool matmul_eligible(int M, int K, int N) {
  return frame::backend_choice() != frame::Backend::kCpu && runtime::ane_state() == runtime::kAneAvailable &&
         M % 8 == 0 && K % 8 == 0 && N % 8 == 0 && K <= 16384 && M <= 65536 && N <= 65536;
}

// Compiles B into a 1x1 convolution (Cin = K, Cout = N, S = M). Returns the
// cached entry, which may hold no program when the compile failed; empty when
// generation threw, so that nothing is cached for it.
std::shared_ptr<CacheEntry> compile_matmul(const CacheKey& key, const uint16_t* B, int M, int K,
                                           int N) {
  const size_t k = static_cast<size_t>(K), n = static_cast<size_t>(N), m = static_cast<size_t>(M);
  auto entry = std::make_unique<CacheEntry>();
  std::string text;
  try {
    mil::MilProgram program = mil::conv1x1_program(K, N, M, "weight.bin");
    // The payload holds B transposed: N rows of K values, the [Cout, Cin]
    // layout, bit for bit, so NaN stays NaN and subnormals keep their values
    // as the engine's fp16 arithmetic keeps them everywhere else.
    mil::WeightBlob blob = mil::build_weight_fp16_transposed(B, K, N);
    std::vector<mil::WeightFile> weights{{program.weight_file, std::move(blob.bytes)}};
    entry->program = runtime::ane_compile_load(program.text, weights, "matmul_f16");
    text = std::move(program.text);
  } catch (const std::exception& e) {
    frame::log(4, "matmul_f16 ANE compile failed: %s", e.what());
    return nullptr;
  }
  if (!entry->program) frame::log(4, "matmul_f16 ANE compile failed: %s", runtime::ane_last_error());
  entry->key = key;
  entry->has_program = entry->program != nullptr;
  if (entry->has_program) entry->release = runtime::ane_release;
  entry->cost = 2 * k * n + text.size() + 4096;
  entry->input_bytes = k * m * 2;
  entry->output_bytes = n * m * 2;
  return CompileCache::instance().insert(std::move(entry));
}

// Calls fn(storage) on a pool buffer's bytes, under the surface's lock when
// it is a surface (read-only when `reading`).
template <class Fn>
void with_storage(runtime::SurfaceBuffer& buffer, bool reading, Fn&& fn) {
  if (!buffer.surface) {
    fn(buffer.data);
    return;
  }
  const uint32_t options = reading ? iosurface::kLockReadOnly : 0;
  iosurface::lock(buffer.surface, options);
  fn(iosurface::base_address(buffer.surface));
  iosurface::unlock(buffer.surface, options);
}

// One run of the compiled program; false sends the caller to the CPU. The
// program reads activations channel-major, [1, K, 1, M]: A is transposed
// straight into the input surface and the result straight out of the
// output surface, with no staging copy on either side.
bool run_on_engine(const CacheEntry& entry, const uint16_t* A, uint16_t* C, int M, int K, int N) {
  const size_t k = static_cast<size_t>(K), n = static_cast<size_t>(N), m = static_cast<size_t>(M);
  PoolLease lease;
  runtime::SurfaceBuffer& input = lease.acquire(k * m * 2);
  runtime::SurfaceBuffer& output = lease.acquire(n * m * 2);
  with_storage(input, false, [&](void* x) { transpose_u16(A, static_cast<uint16_t*>(x), m, k); });
  if (!runtime::ane_execute(entry.program, input.surface, output.surface)) {
    frame::log(4, "matmul_f16 ANE execute failed: %s", runtime::ane_last_error());
    return false;
  }
  with_storage(output, true, [&](void* y) { transpose_u16(static_cast<const uint16_t*>(y), C, n, m); });
  return true;
}

void matmul_f16(const uint16_t* A, const uint16_t* B, uint16_t* C, int M, int K, int N) {
  runtime::ane_init();
  if (matmul_eligible(M, K, N)) {
    CacheKey key;
    key.op = 0;
    key.dims[0] = 1;
    key.dims[1] = N;
    key.dims[2] = 1;
    key.dims[3] = M;
    key.ndim = 4;
    key.space = KeySpace::kMatmul;
    const size_t b_bytes = static_cast<size_t>(K) * static_cast<size_t>(N) * 2;
    key.weights_hash = XXH64(B, b_bytes, 0);  // the weight file's payload hash
    std::shared_ptr<CacheEntry> entry = CompileCache::instance().lookup(key);
    if (!entry) entry = compile_matmul(key, B, M, K, N);
    if (entry && entry->has_program && run_on_engine(*entry, A, C, M, K, N)) return;
  }
  frame::log(4, "matmul_f16 [%d×%d × %d×%d] via CPU fallback", M, K, K, N);
  matmul_f16_cpu(A, B, C, M, K, N);
}

int matmul_f32(const float* A, const float* B, float* C, int M, int K, int N) {
  runtime::ane_init();
  if (!matmul_eligible(M, K, N)) {
    sgemm_row_major(A, B, C, M, K, N);
    return LIBVORN_OK;
  }
  // Eligible shapes always get fp16 precision, wherever the product runs.
  const size_t m = static_cast<size_t>(M), k = static_cast<size_t>(K), n = static_cast<size_t>(N);
  std::vector<uint16_t> a16(m * k), b16(k * n), c16(m * n);
  float_to_half_n(A, a16.data(), a16.size());
  float_to_half_n(B, b16.data(), b16.size());
  matmul_f16(a16.data(), b16.data(), c16.data(), M, K, N);
  half_to_float_n(c16.data(), C, c16.size());
  return LIBVORN_OK;
}

}  // namespace
}  // namespace vorn::core

namespace frame = vorn::frame;

extern "C" {

LIBVORN_API int libvorn_matmul_f16(const void* A, const void* B, void* C, int M, int K, int N) {
  if (!A || !B || !C || M < 1 || K < 1 || N < 1) {
    frame::report_error("libvorn_matmul_f16: invalid arguments");
    return LIBVORN_ERR_INVALID;
  }
  try {
    vorn::core::matmul_f16(static_cast<const uint16_t*>(A), static_cast<const uint16_t*>(B),
                           static_cast<uint16_t*>(C), M, K, N);
    return LIBVORN_OK;
  } catch (const std::exception& e) {
    frame::report_error("libvorn_matmul_f16: %s", e.what());
  } catch (...) {
    frame::report_error("libvorn_matmul_f16: unknown error");
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int libvorn_matmul_f32(const float* A, const float* B, float* C, int M, int K, int N) {
  if (!A || !B || !C || M < 1 || K < 1 || N < 1) {
    frame::report_error("libvorn_matmul_f32: invalid arguments");
    return LIBVORN_ERR_INVALID;
  }
  try {
    return vorn::core::matmul_f32(A, B, C, M, K, N);
  } catch (const std::exception& e) {
    frame::report_error("libvorn_matmul_f32: %s", e.what());
  } catch (...) {
    frame::report_error("libvorn_matmul_f32: unknown error");
  }
  return LIBVORN_ERR_RUNTIME;
}

}  // extern "C"
