// conv over 1 to 3 spatial dims with groups, padding, strides and dilations,
// and the write-back stages the compiler may have moved into it
// (conv_epilogue.h). The reference is a direct loop accumulating in fp32.
// The fast paths read the input as fp32 phase planes (conv_shape.h), each
// thread filling the windows of them it computes from: a conv whose output
// channels each read one input channel (depthwise) runs
// the per-channel kernel, any other the register tiles of conv_direct.h,
// except a 1x1 conv without stride or padding, which is a product on the
// engine's core reading its input in place. The bias and the stages are
// applied in fp32 as the result is rounded once.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/neural_engine/kernels/aligned_memory.h"
#include "platform/neural_engine/kernels/conv_direct.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {

// ints: groups, spatial rank s, strides[s], pad_before[s], pad_after[s],
// dilations[s], then the write-back stages. The s spatial dims fill the last
// of the three slots.
ConvShape conv_shape(const Plan& plan, const PlanStep& step) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& w = operand(plan, step, 1);
  const PlanTensor& y = plan.tensors[step.output];
  if (step.ints.size() < 2) fail_step(step, "missing parameters");
  ConvShape c;
  c.groups = step.ints[0];
  c.s = step.ints[1];
  if (c.s < 1 || c.s > 3 || step.ints.size() < size_t(2 + 4 * c.s)) fail_step(step, "bad spatial rank");
  size_t rank = size_t(c.s + 2);
  if (x.shape.size() != rank || w.shape.size() != rank || y.shape.size() != rank)
    fail_step(step, "operand ranks do not match the spatial rank");
  c.n = x.shape[0];
  c.cin = x.shape[1];
  c.cout = w.shape[0];
  if (c.groups < 1 || c.cin % c.groups || c.cout % c.groups || w.shape[1] * c.groups != c.cin)
    fail_step(step, "channels do not divide into the groups");
  for (int64_t i = 0; i < c.s; ++i) {
    int64_t j = 3 - c.s + i;
    c.in[j] = x.shape[size_t(2 + i)];
    c.k[j] = w.shape[size_t(2 + i)];
    c.stride[j] = step.ints[size_t(2 + i)];
    c.pad[j] = step.ints[size_t(2 + c.s + i)];
    c.after[j] = step.ints[size_t(2 + 2 * c.s + i)];
    c.dil[j] = step.ints[size_t(2 + 3 * c.s + i)];
    if (c.stride[j] < 1 || c.dil[j] < 1 || c.pad[j] < 0 || c.after[j] < 0)
      fail_step(step, "bad stride, padding or dilation");
    int64_t keff = (c.k[j] - 1) * c.dil[j] + 1;
    c.out[j] = (c.in[j] + c.pad[j] + c.after[j] - keff) / c.stride[j] + 1;
    if (c.out[j] < 1) fail_step(step, "empty output");
  }
  std::vector<int64_t> expect{c.n, c.cout};
  for (int64_t i = 0; i < c.s; ++i) expect.push_back(c.out[3 - c.s + i]);
  if (y.shape != expect) fail_step(step, "result shape does not match the convolution");
  return c;
}

namespace {

size_t geometry_ints(const ConvShape& c) { return size_t(2 + 4 * c.s); }

void check_conv(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 4);
  ConvShape c = conv_shape(plan, step);
  if (has_operand(step, 2) && operand(plan, step, 2).element_count() != c.cout) fail_step(step, "bias size");
  for (size_t i = 0; i < 3 && i < step.inputs.size(); ++i)
    if (has_operand(step, i)) {
      DType d = operand(plan, step, i).dtype;
      if (d != DType::fp16 && d != DType::fp32) fail_step(step, "operands must be fp16 or fp32");
    }
  DType y = plan.tensors[step.output].dtype;
  if (y != DType::fp16 && y != DType::fp32) fail_step(step, "the result must be fp16 or fp32");
  conv_stages(plan, step, geometry_ints(c));
}

enum class ConvPath { depthwise, direct, product };

ConvPath path_of(const ConvShape& c) {
  if (c.pointwise()) return ConvPath::product;
  return c.cin_g() == 1 ? ConvPath::depthwise : ConvPath::direct;
}

// One group's weight [cout_g x cin_g] as A of the pointwise product.
gemm::MatrixView group_weight(const void* w, DType d, const ConvShape& c, int64_t g) {
  return {static_cast<const uint8_t*>(w) + g * c.cout_g() * c.cin_g() * int64_t(dtype_size(d)), d, c.cin_g(), 1};
}

int64_t direct_weight_size(const ConvShape& c, ConvPath path) {
  if (path == ConvPath::depthwise) return c.cout * c.k_size();
  if (path == ConvPath::direct) return c.groups * conv_weight_blocks(c) * c.cin_g() * c.k_size() * kConvBlock;
  return 0;
}

void pack_weight(const void* w, DType dtype, const ConvShape& c, ConvPath path, float* dst) {
  if (path == ConvPath::direct)
    pack_conv_weight(w, dtype, c, dst);
  else
    for (int64_t i = 0; i < c.cout * c.k_size(); ++i) dst[i] = read_float(w, dtype, i);
}

struct ConvPrepared final : PreparedStep {
  std::vector<gemm::PackedMatrix> product_weight;  // a constant weight of the product path, one per group
  AlignedBlock<float> weight;                      // a constant weight of the direct paths, packed
  std::vector<float> bias;                         // a constant bias in fp32
  bool zero_bias = false;
  std::vector<ConvStage> stages;
  ConvSplit split{};          // the tiles' bands, column runs and parts of the weight blocks
  ConvPlanes planes{};        // the direct paths' windows
  std::vector<int64_t> taps;  // the depthwise path's tap offsets
  ConvTaps tile_taps;         // the tiles' rows of taps
};

std::unique_ptr<PreparedStep> prepare_conv(const Plan& plan, const PlanStep& step) {
  auto p = std::make_unique<ConvPrepared>();
  ConvShape c = conv_shape(plan, step);
  ConvPath path = path_of(c);
  const PlanTensor& w = operand(plan, step, 1);
  const uint8_t* w_data = plan.constants.data() + w.offset;
  if (w.storage == Storage::constant && path == ConvPath::product) {
    for (int64_t g = 0; g < c.groups; ++g)
      p->product_weight.push_back(gemm::pack_a(group_weight(w_data, w.dtype, c, g), c.cout_g(), c.cin_g()));
  } else if (w.storage == Storage::constant) {
    p->weight = allocate_aligned<float>(size_t(direct_weight_size(c, path)) * 4);
    if (!p->weight) throw std::bad_alloc();
    pack_weight(w_data, w.dtype, c, path, p->weight.get());
  }
  if (has_operand(step, 2) && operand(plan, step, 2).storage == Storage::constant) {
    const PlanTensor& b = operand(plan, step, 2);
    p->bias.resize(size_t(b.element_count()));
    for (size_t i = 0; i < p->bias.size(); ++i)
      p->bias[i] = read_float(plan.constants.data() + b.offset, b.dtype, int64_t(i));
    // A zero bias (the default) adds nothing: skip it.
    p->zero_bias = std::all_of(p->bias.begin(), p->bias.end(), [](float v) { return v == 0.0f; });
  }
  p->stages = conv_stages(plan, step, geometry_ints(c));
  if (path != ConvPath::product) {
    p->split = path == ConvPath::direct ? conv_split(c) : ConvSplit{c.out[1], 1, c.out[2]};
    p->planes = conv_planes(c, p->split.rows, p->split.cols);
    p->taps = conv_tap_offsets(c, p->planes);
  }
  if (path == ConvPath::direct) p->tile_taps = conv_tile_taps(c, p->taps);
  return p;
}

// A run-time weight packed, a run-time bias, and for a product with stages
// its fp32 result of one group (the direct paths' windows are per thread).
uint64_t conv_scratch(const Plan& plan, const PlanStep& step) {
  ConvShape c = conv_shape(plan, step);
  ConvPath path = path_of(c);
  uint64_t floats = uint64_t(c.cout) + 16;
  if (path == ConvPath::product) {
    if (step.ints.size() > geometry_ints(c)) floats += uint64_t(c.cout_g() * c.out_size());
  } else if (operand(plan, step, 1).storage != Storage::constant) {
    floats += uint64_t(direct_weight_size(c, path)) + 16;
  }
  return floats * 4 + 128;
}

void conv_reference(const KernelContext& ctx, const ConvShape& c, const ConvEpilogue& e) {
  const PlanStep& step = ctx.step;
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& wt = operand(ctx.plan, step, 1);
  const void* x = ctx.pointers[step.inputs[0]];
  const void* w = ctx.pointers[step.inputs[1]];
  const void* b = has_operand(step, 2) ? ctx.pointers[step.inputs[2]] : nullptr;
  DType bd = b ? operand(ctx.plan, step, 2).dtype : DType::fp32;
  const PlanTensor& yt = ctx.tensor(step.output);
  void* y = ctx.pointers[step.output];
  int64_t cin_g = c.cin_g(), cout_g = c.cout_g();
  for (int64_t n = 0; n < c.n; ++n)
    for (int64_t co = 0; co < c.cout; ++co) {
      int64_t g = co / cout_g;
      for (int64_t o0 = 0; o0 < c.out[0]; ++o0)
        for (int64_t o1 = 0; o1 < c.out[1]; ++o1)
          for (int64_t o2 = 0; o2 < c.out[2]; ++o2) {
            float acc = 0;
            for (int64_t ci = 0; ci < cin_g; ++ci)
              for (int64_t k0 = 0; k0 < c.k[0]; ++k0) {
                int64_t i0 = o0 * c.stride[0] + k0 * c.dil[0] - c.pad[0];
                if (i0 < 0 || i0 >= c.in[0]) continue;
                for (int64_t k1 = 0; k1 < c.k[1]; ++k1) {
                  int64_t i1 = o1 * c.stride[1] + k1 * c.dil[1] - c.pad[1];
                  if (i1 < 0 || i1 >= c.in[1]) continue;
                  for (int64_t k2 = 0; k2 < c.k[2]; ++k2) {
                    int64_t i2 = o2 * c.stride[2] + k2 * c.dil[2] - c.pad[2];
                    if (i2 < 0 || i2 >= c.in[2]) continue;
                    int64_t xi = (((n * c.cin + g * cin_g + ci) * c.in[0] + i0) * c.in[1] + i1) * c.in[2] + i2;
                    int64_t wi = (((co * cin_g + ci) * c.k[0] + k0) * c.k[1] + k1) * c.k[2] + k2;
                    acc += read_float(w, wt.dtype, wi) * read_float(x, xt.dtype, xi);
                  }
                }
              }
            if (b) acc += read_float(b, bd, co);
            int64_t yi = ((n * c.cout + co) * c.out[0] + o0) * c.out[1] * c.out[2] + o1 * c.out[2] + o2;
            write_float(y, yt.dtype, yi, finish_value(acc, e, yi));
          }
    }
}

// The pointwise product: bias and rounding by the core, or, with stages,
// each group's result in fp32 finished row by row.
void conv_product(const KernelContext& ctx, const ConvShape& c, const float* bias, const ConvTarget& out,
                  float* result) {
  const PlanStep& step = ctx.step;
  const auto& prepared = static_cast<const ConvPrepared&>(*ctx.prepared);
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& wt = operand(ctx.plan, step, 1);
  const int64_t outs = c.out_size();
  const size_t x_size = dtype_size(xt.dtype), y_size = dtype_size(out.dtype);
  const bool staged = !out.epilogue->stages.empty();
  for (int64_t n = 0; n < c.n; ++n)
    for (int64_t g = 0; g < c.groups; ++g) {
      const int64_t first = n * c.cout + g * c.cout_g();
      gemm::Operand weight{group_weight(ctx.pointers[step.inputs[1]], wt.dtype, c, g),
                           prepared.product_weight.empty() ? nullptr : &prepared.product_weight[size_t(g)]};
      const float* group_bias = bias ? bias + g * c.cout_g() : nullptr;
      gemm::Output target{static_cast<uint8_t*>(out.y) + first * outs * int64_t(y_size), out.dtype, outs, 1,
                          group_bias};
      if (staged) target = {result, DType::fp32, outs, 1, nullptr};
      int64_t x_base = (n * c.cin + g * c.cin_g()) * c.in_size();
      gemm::Operand in{
          {static_cast<const uint8_t*>(ctx.pointers[step.inputs[0]]) + x_base * int64_t(x_size), xt.dtype, outs, 1}};
      gemm::multiply(c.cout_g(), c.cin_g(), outs, weight, in, target);
      if (!staged) continue;
      parallel_for(size_t(c.cout_g()), 1, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
          finish_run(result + int64_t(r) * outs, outs, group_bias ? group_bias[r] : 0.0f, *out.epilogue, out.y,
                     out.dtype, (first + int64_t(r)) * outs);
      });
    }
}

void conv_fast(const KernelContext& ctx, const ConvShape& c, const ConvEpilogue& e) {
  const PlanStep& step = ctx.step;
  const auto& prepared = static_cast<const ConvPrepared&>(*ctx.prepared);
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& wt = operand(ctx.plan, step, 1);
  const ConvPath path = path_of(c);
  float* next = reinterpret_cast<float*>(ctx.scratch);
  const float* bias = nullptr;
  if (has_operand(step, 2) && !prepared.zero_bias) {
    bias = prepared.bias.data();
    if (prepared.bias.empty()) {
      const PlanTensor& bt = operand(ctx.plan, step, 2);
      for (int64_t i = 0; i < c.cout; ++i) next[i] = read_float(ctx.pointers[step.inputs[2]], bt.dtype, i);
      bias = next;
    }
  }
  next += (c.cout + 15) / 16 * 16;
  const ConvTarget out{ctx.pointers[step.output], ctx.tensor(step.output).dtype, bias, &e};
  if (path == ConvPath::product) return conv_product(ctx, c, bias, out, next);
  const float* weight = prepared.weight.get();
  if (!weight) {
    pack_weight(ctx.pointers[step.inputs[1]], wt.dtype, c, path, next);
    weight = next;
    next += (direct_weight_size(c, path) + 15) / 16 * 16;
  }
  const void* x = ctx.pointers[step.inputs[0]];
  for (int64_t n = 0; n < c.n; ++n)
    if (path == ConvPath::depthwise)
      conv_depthwise(c, prepared.planes, prepared.taps, x, xt.dtype, weight, n, out);
    else
      conv_direct(c, prepared.planes, prepared.split.parts, prepared.tile_taps, x, xt.dtype, weight, n, out);
}

void run_conv(const KernelContext& ctx) {
  ConvShape c = conv_shape(ctx.plan, ctx.step);
  ConvEpilogue e;
  e.stages = ctx.reference ? conv_stages(ctx.plan, ctx.step, geometry_ints(c))
                           : static_cast<const ConvPrepared&>(*ctx.prepared).stages;
  if (has_operand(ctx.step, 3)) {
    e.residual = ctx.pointers[ctx.step.inputs[3]];
    e.residual_dtype = operand(ctx.plan, ctx.step, 3).dtype;
  }
  if (ctx.reference)
    conv_reference(ctx, c, e);
  else
    conv_fast(ctx, c, e);
}

}  // namespace

const KernelEntry& conv_kernel() {
  static const KernelEntry entry{"conv", check_conv, prepare_conv, conv_scratch, run_conv};
  return entry;
}

}  // namespace vorn::neural_engine
