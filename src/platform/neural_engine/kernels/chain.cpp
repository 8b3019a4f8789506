// The chain engine: runs a sequence of elementwise operations over one output
// shape tile by tile, keeping intermediates in fp32 tiles. Each operation
// rounds its tile to fp16 when its result is fp16, so a chain gives the same
// bits as its operations run one by one. A single elementwise step is a chain
// of one.
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/kernel.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {
namespace {

constexpr size_t kTile = 256;

bool int_domain(DType dtype) { return dtype == DType::int32; }

struct ChainLoad {
  uint32_t tensor;
  int reg;
  DType dtype;
  std::vector<int64_t> strides;  // over the collapsed dims
  bool invariant = false;        // one value for the whole chain (a scalar): filled once
};
struct ChainOp {
  MilOp op;
  const ElementwiseDef* def;
  int in[3] = {0, 0, 0};
  int arity = 0;
  int out = 0;
  DType in_dtype = DType::fp16;   // dtype of the value operands (a/b for select)
  DType out_dtype = DType::fp16;
  float params[2] = {0, 0};
};
struct ChainStore {
  int reg;
  uint32_t tensor;
  DType dtype;
};
struct ChainProgram final : PreparedStep {
  std::vector<int64_t> dims;  // collapsed output dims; the last is the inner one
  std::vector<ChainLoad> loads;
  std::vector<ChainOp> ops;
  std::vector<ChainStore> stores;
  int registers = 0;
};

std::vector<const PlanStep*> chain_operations(const PlanStep& step) {
  std::vector<const PlanStep*> ops;
  if (step.kind == StepKind::chain) {
    for (const PlanStep& s : step.chain) ops.push_back(&s);
  } else {
    ops.push_back(&step);
  }
  return ops;
}

// Strides of `shape` broadcast to `out` (0 where the operand has size 1).
std::vector<int64_t> broadcast_strides(const PlanStep& step, const std::vector<int64_t>& shape,
                                       const std::vector<int64_t>& out) {
  if (shape.size() > out.size()) fail_step(step, "operand rank exceeds the result rank");
  std::vector<int64_t> own = contiguous_strides(shape), strides(out.size(), 0);
  size_t shift = out.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1 && shape[i] != out[i + shift]) fail_step(step, "operand shape does not broadcast");
    strides[i + shift] = shape[i] == 1 ? 0 : own[i];
  }
  return strides;
}

void collapse(ChainProgram& cp, const std::vector<int64_t>& shape) {
  std::vector<std::vector<int64_t>*> patterns;
  std::vector<int64_t> store = contiguous_strides(shape);
  patterns.push_back(&store);
  for (auto& l : cp.loads) patterns.push_back(&l.strides);
  // Drop size-1 dims, then merge neighbours that are contiguous in every pattern.
  std::vector<int64_t> dims;
  std::vector<std::vector<int64_t>> kept(patterns.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!dims.empty()) {
      bool mergeable = true;
      for (size_t p = 0; p < patterns.size(); ++p)
        if (kept[p].back() != (*patterns[p])[d] * shape[d]) mergeable = false;
      if (mergeable) {
        dims.back() *= shape[d];
        for (size_t p = 0; p < patterns.size(); ++p) kept[p].back() = (*patterns[p])[d];
        continue;
      }
    }
    dims.push_back(shape[d]);
    for (size_t p = 0; p < patterns.size(); ++p) kept[p].push_back((*patterns[p])[d]);
  }
  if (dims.empty()) {
    dims.push_back(1);
    for (auto& k : kept) k.push_back(0);
  }
  cp.dims = dims;
  for (size_t l = 0; l < cp.loads.size(); ++l) {
    cp.loads[l].strides = kept[l + 1];
    cp.loads[l].invariant = std::all_of(kept[l + 1].begin(), kept[l + 1].end(), [](int64_t v) { return v == 0; });
  }
}

std::unique_ptr<ChainProgram> build_chain(const Plan& plan, const PlanStep& step) {
  auto cp = std::make_unique<ChainProgram>();
  auto ops = chain_operations(step);
  if (ops.empty()) fail_step(step, "empty elementwise chain");
  if (ops[0]->output >= plan.tensors.size()) fail_step(step, "result tensor out of range");
  const std::vector<int64_t> shape = plan.tensors[ops[0]->output].shape;
  if (shape.size() > size_t(kMaxRank)) fail_step(step, "rank above 5");
  std::map<uint32_t, int> regs;
  auto load_reg = [&](const PlanStep& op, uint32_t id) {
    if (id >= plan.tensors.size()) fail_step(op, "operand tensor out of range");
    auto it = regs.find(id);
    if (it != regs.end()) return it->second;
    const PlanTensor& t = plan.tensors[id];
    if (t.storage == Storage::tile) fail_step(op, "tile value '" + t.name + "' read outside its chain");
    ChainLoad load{id, cp->registers++, t.dtype, broadcast_strides(op, t.shape, shape)};
    cp->loads.push_back(load);
    regs[id] = load.reg;
    return load.reg;
  };
  for (const PlanStep* s : ops) {
    const PlanStep& op = *s;
    const ElementwiseDef* def = elementwise_def(op.op);
    if (!def) fail_step(op, "not an elementwise operation");
    if (op.inputs.size() != def->arity) fail_step(op, "wrong operand count");
    if (op.floats.size() != def->param_count) fail_step(op, "wrong parameter count");
    ChainOp c;
    c.op = op.op;
    c.def = def;
    c.arity = def->arity;
    for (int i = 0; i < c.arity; ++i) c.in[i] = load_reg(op, op.inputs[i]);
    for (size_t i = 0; i < op.floats.size(); ++i) c.params[i] = op.floats[i];
    if (op.output >= plan.tensors.size() || regs.count(op.output)) fail_step(op, "bad result tensor");
    const PlanTensor& out = plan.tensors[op.output];
    if (out.shape != shape) fail_step(op, "result shape differs from the chain's");
    c.in_dtype = plan.tensors[op.inputs[op.op == MilOp::select ? 1 : 0]].dtype;
    c.out_dtype = out.dtype;
    if (out.dtype == DType::string || c.in_dtype == DType::string) fail_step(op, "string tensors are not computed");
    for (int i = 0; i < c.arity; ++i) {
      DType d = plan.tensors[op.inputs[i]].dtype;
      bool value_operand = !(op.op == MilOp::select && i == 0);
      if (value_operand && op.op != MilOp::cast && int_domain(d) != int_domain(c.in_dtype))
        fail_step(op, "operands of different domains");
    }
    if (op.op == MilOp::cast) {
      // any dtype to any dtype
    } else if (def->bool_result) {
      if (out.dtype != DType::boolean) fail_step(op, "comparison result must be bool");
    } else if (int_domain(out.dtype) != int_domain(c.in_dtype)) {
      fail_step(op, "result dtype does not match the operands");
    }
    if (int_domain(c.in_dtype) && !def->int_domain && op.op != MilOp::cast)
      fail_step(op, std::string(mil_op_name(op.op)) + " does not take int32 operands");
    c.out = cp->registers++;
    regs[op.output] = c.out;
    cp->ops.push_back(c);
    if (out.storage != Storage::tile) cp->stores.push_back({c.out, op.output, out.dtype});
  }
  collapse(*cp, shape);
  return cp;
}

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
      int32_t r = c.def->scalar_int(args);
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

void check_chain(const Plan& plan, const PlanStep& step) { build_chain(plan, step); }

std::unique_ptr<PreparedStep> prepare_chain(const Plan& plan, const PlanStep& step) {
  return build_chain(plan, step);
}

void run_chain(const KernelContext& ctx) {
  const auto& cp = static_cast<const ChainProgram&>(*ctx.prepared);
  FloatTileFn tile = select_float_tile(ctx.reference);
  const size_t rank = cp.dims.size();
  const int64_t inner = cp.dims.back();
  int64_t outer = 1;
  for (size_t d = 0; d + 1 < rank; ++d) outer *= cp.dims[d];
  const size_t per_row = size_t((inner + int64_t(kTile) - 1) / int64_t(kTile));
  const size_t units = size_t(outer) * per_row;
  parallel_for(units, 32, [&](size_t begin, size_t end) {
    size_t bytes = size_t(std::max(cp.registers, 1)) * kTile * 4;
    std::unique_ptr<uint32_t, decltype(&std::free)> memory(
        static_cast<uint32_t*>(std::aligned_alloc(64, bytes)), &std::free);
    if (!memory) throw KernelError("out of memory for chain tiles");
    uint32_t* regs = memory.get();
    std::memset(regs, 0, bytes);
    for (const ChainLoad& l : cp.loads)
      if (l.invariant) load_tile(l, ctx.pointers[l.tensor], 0, 0, kTile, regs + size_t(l.reg) * kTile);
    for (size_t u = begin; u < end; ++u) {
      int64_t o = int64_t(u / per_row);
      int64_t j0 = int64_t(u % per_row) * int64_t(kTile);
      size_t n = size_t(std::min<int64_t>(int64_t(kTile), inner - j0));
      for (const ChainLoad& l : cp.loads) {
        if (l.invariant) continue;
        int64_t offset = 0, rest = o;
        for (size_t d = rank - 1; d-- > 0;) {
          offset += (rest % cp.dims[d]) * l.strides[d];
          rest /= cp.dims[d];
        }
        int64_t stride = l.strides[rank - 1];
        load_tile(l, ctx.pointers[l.tensor], offset + j0 * stride, stride, n, regs + size_t(l.reg) * kTile);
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
