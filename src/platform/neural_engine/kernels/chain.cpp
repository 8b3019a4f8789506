// The chain engine: runs a sequence of elementwise operations over one output
// shape tile by tile, keeping intermediates in fp32 tiles. Each operation
// rounds its tile to fp16 when its result is fp16, so a chain gives the same
// bits as its operations run one by one. A single elementwise step is a chain
// of one.
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/neural_engine/kernels/chain_program.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/thread_scratch.h"

namespace vorn::neural_engine {
namespace {

constexpr size_t kTile = kChainTile;

void load_tile(const ChainLoad& l, const void* base, int64_t offset, int64_t stride, size_t n, uint32_t* dst) {
  float* f = reinterpret_cast<float*>(dst);
  if (stride == 0) {
    uint32_t v;
    if (int_domain(l.dtype)) {
      int32_t i = read_int(base, l.dtype, offset);
      std::memcpy(&v, &i, 4);
    } else {
      float x = read_float(base, l.dtype, offset);
      std::memcpy(&v, &x, 4);
    }
    // Registers hold kTile values, a multiple of 8, so whole vectors fit.
    __m256i splat = _mm256_set1_epi32(int(v));
    for (size_t i = 0; i < n; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), splat);
    return;
  }
  if (stride == 1) {
    switch (l.dtype) {
      case DType::fp16: load_half_tile(static_cast<const uint16_t*>(base) + offset, f, n); return;
      case DType::fp32:
      case DType::int32: std::memcpy(dst, static_cast<const uint32_t*>(base) + offset, n * 4); return;
      default: break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (int_domain(l.dtype)) dst[i] = uint32_t(read_int(base, l.dtype, offset + int64_t(i) * stride));
    else f[i] = read_float(base, l.dtype, offset + int64_t(i) * stride);
  }
}

void store_tile(const uint32_t* src, DType dtype, void* base, int64_t offset, size_t n) {
  switch (dtype) {
    case DType::fp16:
      store_half_tile(reinterpret_cast<const float*>(src), static_cast<uint16_t*>(base) + offset, n);
      return;
    case DType::fp32:
    case DType::int32: std::memcpy(static_cast<uint32_t*>(base) + offset, src, n * 4); return;
    case DType::boolean: {
      const float* f = reinterpret_cast<const float*>(src);
      uint8_t* b = static_cast<uint8_t*>(base) + offset;
      for (size_t i = 0; i < n; ++i) b[i] = f[i] != 0.0f;
      return;
    }
    case DType::string: return;
    default:
      for (size_t i = 0; i < n; ++i) write_int(base, dtype, offset + int64_t(i), int32_t(src[i]));
      return;
  }
}

void run_op(const ChainOp& c, uint32_t* regs, size_t n, FloatTileFn tile) {
  auto reg = [&](int r) { return regs + size_t(r) * kTile; };
  uint32_t* out = reg(c.out);
  const uint32_t* in[3] = {reg(c.in[0]), reg(c.in[1]), reg(c.in[2])};
  const float* fin[3] = {reinterpret_cast<const float*>(in[0]), reinterpret_cast<const float*>(in[1]),
                         reinterpret_cast<const float*>(in[2])};
  float* fout = reinterpret_cast<float*>(out);
  size_t padded = (n + 15) & ~size_t(15);
  if (c.op == MilOp::cast && (int_domain(c.in_dtype) || int_domain(c.out_dtype) || c.out_dtype == DType::boolean)) {
    for (size_t i = 0; i < n; ++i) out[i] = cast_value(in[0][i], c.in_dtype, c.out_dtype);
  } else if (c.op == MilOp::select && int_domain(c.in_dtype)) {
    for (size_t i = 0; i < n; ++i) out[i] = fin[0][i] != 0.0f ? in[1][i] : in[2][i];
  } else if (int_domain(c.in_dtype) && c.op != MilOp::cast && c.op != MilOp::identity) {
    for (size_t i = 0; i < n; ++i) {
      int32_t args[2] = {int32_t(in[0][i]), c.arity > 1 ? int32_t(in[1][i]) : 0};
      int32_t r = c.def->scalar_int(args, c.params);
      if (c.def->bool_result) fout[i] = r ? 1.0f : 0.0f;
      else out[i] = uint32_t(r);
    }
  } else if (int_domain(c.in_dtype)) {
    std::memcpy(out, in[0], n * 4);
  } else if (tile && tile(c.op, fin, fout, padded, c.params, c.out_dtype == DType::fp16)) {
    return;  // computed and rounded
  } else {
    for (size_t i = 0; i < n; ++i) {
      float args[3] = {fin[0][i], fin[1][i], fin[2][i]};
      fout[i] = c.def->scalar(args, c.params);
    }
  }
  if (c.out_dtype == DType::fp16) round_tile_to_half(fout, n);
}

// The calling thread's tile registers, kept from one chain to the next and
// zeroed when grown, so lanes past a short tile (computed, never stored)
// always hold defined values. Their size is bounded by the chain's registers.
uint32_t* thread_registers(size_t bytes) {
  thread_local ThreadScratch registers(ThreadScratch::kKeepAll, /*zeroed=*/true);
  void* block = registers.get(bytes);
  if (!block) throw KernelError("out of memory for chain tiles");
  return static_cast<uint32_t*>(block);
}

void check_chain(const Plan& plan, const PlanStep& step) { build_chain(plan, step); }

// From this many values on, a table of the chain's results costs less than
// computing them: building it runs the chain over the 65536 fp16 values once.
constexpr int64_t kTableValues = 32768;
constexpr size_t kTableGrain = 1024;  // tiles, 262144 values

// The load a table of the chain would read: the one operand that is not a
// constant scalar, fp16 and read along the inner dim. -1 when the chain does
// not qualify or would not gain.
int table_operand(const Plan& plan, const ChainProgram& cp) {
  if (cp.stores.size() != 1 || cp.stores[0].dtype != DType::fp16) return -1;
  if (std::none_of(cp.ops.begin(), cp.ops.end(), [](const ChainOp& c) { return c.def->costly; })) return -1;
  int64_t count = 1;
  for (int64_t d : cp.dims) count *= d;
  if (count < kTableValues) return -1;
  int found = -1;
  for (size_t i = 0; i < cp.loads.size(); ++i) {
    const ChainLoad& l = cp.loads[i];
    if (l.invariant) {
      if (plan.tensors[l.tensor].storage != Storage::constant) return -1;
    } else if (found >= 0 || l.dtype != DType::fp16 || l.strides.back() != 1) {
      return -1;
    } else {
      found = int(i);
    }
  }
  return found;
}

// The table: the chain itself, vector tiles and all, run over every fp16
// value, so a lookup gives the bits the tiles would.
void build_table(const Plan& plan, ChainProgram& cp, size_t operand) {
  FloatTileFn tile = select_float_tile(false);
  uint32_t* regs = thread_registers(size_t(std::max(cp.registers, 1)) * kTile * 4);
  for (const ChainLoad& l : cp.loads)
    if (l.invariant)
      load_tile(l, plan.constants.data() + plan.tensors[l.tensor].offset, 0, 0, kTile, regs + size_t(l.reg) * kTile);
  cp.table.assign(size_t(65536) + 1, 0);
  uint16_t bits[kTile];
  for (size_t first = 0; first < 65536; first += kTile) {
    for (size_t i = 0; i < kTile; ++i) bits[i] = uint16_t(first + i);
    load_half_tile(bits, reinterpret_cast<float*>(regs + size_t(cp.loads[operand].reg) * kTile), kTile);
    for (const ChainOp& c : cp.ops) run_op(c, regs, kTile, tile);
    store_tile(regs + size_t(cp.stores[0].reg) * kTile, DType::fp16, cp.table.data(), int64_t(first), kTile);
  }
  cp.table_load = operand;
}

std::unique_ptr<PreparedStep> prepare_chain(const Plan& plan, const PlanStep& step) {
  std::unique_ptr<ChainProgram> cp = build_chain(plan, step);
  if (int operand = table_operand(plan, *cp); operand >= 0) build_table(plan, *cp, size_t(operand));
  return cp;
}

// Element offset of load l's value for the first column of collapsed row o.
int64_t row_offset(const ChainProgram& cp, const ChainLoad& l, int64_t o) {
  int64_t offset = 0, rest = o;
  for (size_t d = cp.dims.size() - 1; d-- > 0;) {
    offset += (rest % cp.dims[d]) * l.strides[d];
    rest /= cp.dims[d];
  }
  return offset;
}

// A tabled chain: one lookup a value, straight from the operand's fp16 memory
// to the result's.
void run_table(const KernelContext& ctx, const ChainProgram& cp) {
  const HalfLookupFn lookup = select_half_lookup();
  const ChainLoad& l = cp.loads[cp.table_load];
  const auto* src = static_cast<const uint16_t*>(ctx.pointers[l.tensor]);
  auto* dst = static_cast<uint16_t*>(ctx.pointers[cp.stores[0].tensor]);
  const int64_t inner = cp.dims.back();
  int64_t outer = 1;
  for (size_t d = 0; d + 1 < cp.dims.size(); ++d) outer *= cp.dims[d];
  const size_t per_row = size_t((inner + int64_t(kTile) - 1) / int64_t(kTile));
  // A lookup is a few nanoseconds a vector: waking a second thread costs
  // more than it saves below a few hundred thousand values.
  parallel_for(size_t(outer) * per_row, kTableGrain, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u / per_row), j0 = int64_t(u % per_row) * int64_t(kTile);
      size_t n = size_t(std::min<int64_t>(int64_t(kTile), inner - j0));
      lookup(cp.table.data(), src + row_offset(cp, l, o) + j0, dst + o * inner + j0, n);
    }
  });
}

void run_chain(const KernelContext& ctx) {
  const auto& cp = static_cast<const ChainProgram&>(*ctx.prepared);
  if (!cp.table.empty() && !ctx.reference) {
    run_table(ctx, cp);
    return;
  }
  FloatTileFn tile = select_float_tile(ctx.reference);
  const size_t rank = cp.dims.size();
  const int64_t inner = cp.dims.back();
  int64_t outer = 1;
  for (size_t d = 0; d + 1 < rank; ++d) outer *= cp.dims[d];
  const size_t per_row = size_t((inner + int64_t(kTile) - 1) / int64_t(kTile));
  const size_t units = size_t(outer) * per_row;
  parallel_for(units, 32, [&](size_t begin, size_t end) {
    uint32_t* regs = thread_registers(size_t(std::max(cp.registers, 1)) * kTile * 4);
    for (const ChainLoad& l : cp.loads)
      if (l.invariant) load_tile(l, ctx.pointers[l.tensor], 0, 0, kTile, regs + size_t(l.reg) * kTile);
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u / per_row);
      int64_t j0 = int64_t(u % per_row) * int64_t(kTile);
      size_t n = size_t(std::min<int64_t>(int64_t(kTile), inner - j0));
      for (const ChainLoad& l : cp.loads) {
        if (l.invariant) continue;
        int64_t stride = l.strides[rank - 1];
        load_tile(l, ctx.pointers[l.tensor], row_offset(cp, l, o) + j0 * stride, stride, n,
                  regs + size_t(l.reg) * kTile);
      }
      for (const ChainOp& c : cp.ops) run_op(c, regs, n, tile);
      for (const ChainStore& s : cp.stores)
        store_tile(regs + size_t(s.reg) * kTile, s.dtype, ctx.pointers[s.tensor], o * inner + j0, n);
    }
  });
}

}  // namespace

const KernelEntry& chain_kernel() {
  static const KernelEntry entry{"elementwise", check_chain, prepare_chain, nullptr, run_chain};
  return entry;
}

}  // namespace vorn::neural_engine
