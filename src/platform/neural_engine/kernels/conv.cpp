// conv over 1 to 3 spatial dims with groups, padding, strides and dilations.
// The reference is a direct loop accumulating in fp32. The fast paths read
// the input once into fp32 planes with the padding written out: a conv whose
// output channels each read one input channel (depthwise) runs the direct
// kernel; any other multiplies per group on the engine's product core, which
// gathers its column panels from those planes as it needs them (a 1x1 conv
// without stride or padding reads its input in place). Bias is added as the
// result is rounded once.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/neural_engine/kernels/conv_shape.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/tensor_io.h"

namespace vorn::neural_engine {

// ints: groups, spatial rank s, strides[s], pad_before[s], pad_after[s],
// dilations[s]. The s spatial dims fill the last of the three slots.
ConvShape conv_shape(const Plan& plan, const PlanStep& step) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& w = operand(plan, step, 1);
  const PlanTensor& y = plan.tensors[step.output];
  if (step.ints.size() < 2) fail_step(step, "missing parameters");
  ConvShape c;
  c.groups = step.ints[0];
  c.s = step.ints[1];
  if (c.s < 1 || c.s > 3 || step.ints.size() != size_t(2 + 4 * c.s)) fail_step(step, "bad spatial rank");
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

void check_conv(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 3);
  ConvShape c = conv_shape(plan, step);
  if (has_operand(step, 2) && operand(plan, step, 2).element_count() != c.cout) fail_step(step, "bias size");
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (has_operand(step, i)) {
      DType d = operand(plan, step, i).dtype;
      if (d != DType::fp16 && d != DType::fp32) fail_step(step, "operands must be fp16 or fp32");
    }
}

bool direct(const ConvShape& c) { return c.cin_g() == 1 && !c.pointwise(); }

// One group's weight [cout_g x cin_g * k_size] as A.
gemm::MatrixView group_weight(const void* w, DType d, const ConvShape& c, int64_t g) {
  int64_t kcols = c.cin_g() * c.k_size();
  return {static_cast<const uint8_t*>(w) + g * c.cout_g() * kcols * int64_t(dtype_size(d)), d, kcols, 1};
}

std::vector<float> to_floats(const void* data, DType dtype, int64_t count) {
  std::vector<float> v{};
  v.resize(size_t(count));
  for (int64_t i = 0; i < count; ++i) v[size_t(i)] = read_float(data, dtype, i);
  return v;
}

struct ConvPrepared final : PreparedStep {
  std::vector<gemm::PackedMatrix> weight;  // a constant weight packed once, one per group
  std::vector<float> direct_weight;        // a constant weight in fp32, for the direct path
  std::vector<float> bias;                 // a constant bias in fp32
  bool zero_bias = false;
  ConvOffsets offsets;
};

std::unique_ptr<PreparedStep> prepare_conv(const Plan& plan, const PlanStep& step) {
  auto p = std::make_unique<ConvPrepared>();
  ConvShape c = conv_shape(plan, step);
  const PlanTensor& w = operand(plan, step, 1);
  const uint8_t* w_data = plan.constants.data() + w.offset;
  if (w.storage == Storage::constant && direct(c)) {
    p->direct_weight = to_floats(w_data, w.dtype, c.cout * c.k_size());
  } else if (w.storage == Storage::constant) {
    for (int64_t g = 0; g < c.groups; ++g)
      p->weight.push_back(gemm::pack_a(group_weight(w_data, w.dtype, c, g), c.cout_g(), c.cin_g() * c.k_size()));
  }
  if (has_operand(step, 2) && operand(plan, step, 2).storage == Storage::constant) {
    const PlanTensor& b = operand(plan, step, 2);
    p->bias = to_floats(plan.constants.data() + b.offset, b.dtype, b.element_count());
    // A zero bias (the default) adds nothing: skip it.
    p->zero_bias = std::all_of(p->bias.begin(), p->bias.end(), [](float v) { return v == 0.0f; });
  }
  if (!c.pointwise() && !direct(c)) p->offsets = conv_offsets(c);
  return p;
}

// The padded planes of one image, a run-time weight in fp32 (direct path),
// and a run-time bias; the slack after them takes the direct kernel's last
// register block, which reads up to 31 values past the planes.
uint64_t conv_scratch(const Plan& plan, const PlanStep& step) {
  ConvShape c = conv_shape(plan, step);
  uint64_t planes = c.pointwise() ? 0 : uint64_t(c.cin * c.plane());
  uint64_t weight = direct(c) ? uint64_t(c.cout * c.k_size()) : 0;
  return (planes + weight + uint64_t(c.cout)) * 4 + 384;
}

void conv_reference(const KernelContext& ctx, const ConvShape& c) {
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
            write_float(y, yt.dtype, yi, acc);
          }
    }
}

void conv_fast(const KernelContext& ctx, const ConvShape& c) {
  const PlanStep& step = ctx.step;
  const auto& prepared = static_cast<const ConvPrepared&>(*ctx.prepared);
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& wt = operand(ctx.plan, step, 1);
  const PlanTensor& yt = ctx.tensor(step.output);
  const void* x = ctx.pointers[step.inputs[0]];
  const void* w = ctx.pointers[step.inputs[1]];
  float* planes = reinterpret_cast<float*>(ctx.scratch);
  float* next = planes + (c.pointwise() ? 0 : c.cin * c.plane());
  const float* bias = nullptr;
  if (has_operand(step, 2) && !prepared.zero_bias) {
    bias = prepared.bias.data();
    if (prepared.bias.empty()) {
      const PlanTensor& bt = operand(ctx.plan, step, 2);
      for (int64_t i = 0; i < c.cout; ++i) next[i] = read_float(ctx.pointers[step.inputs[2]], bt.dtype, i);
      bias = next;
    }
  }
  next += c.cout;
  const int64_t outs = c.out_size();
  const size_t x_size = dtype_size(xt.dtype), y_size = dtype_size(yt.dtype);
  auto* y = static_cast<uint8_t*>(ctx.pointers[step.output]);
  if (direct(c)) {
    const float* weight = prepared.direct_weight.data();
    if (prepared.direct_weight.empty()) {
      for (int64_t i = 0; i < c.cout * c.k_size(); ++i) next[i] = read_float(w, wt.dtype, i);
      weight = next;
    }
    for (int64_t n = 0; n < c.n; ++n) {
      pad_input(x, xt.dtype, c, n, 0, c.cin, planes);
      conv_direct(c, planes, weight, bias, y + n * c.cout * outs * int64_t(y_size), yt.dtype);
    }
    return;
  }
  for (int64_t n = 0; n < c.n; ++n) {
    if (!c.pointwise()) pad_input(x, xt.dtype, c, n, 0, c.cin, planes);
    for (int64_t g = 0; g < c.groups; ++g) {
      gemm::Operand weight{group_weight(w, wt.dtype, c, g), prepared.weight.empty() ? nullptr : &prepared.weight[size_t(g)]};
      gemm::Output out{y + (n * c.cout + g * c.cout_g()) * outs * int64_t(y_size), yt.dtype, outs, 1,
                       bias ? bias + g * c.cout_g() : nullptr};
      if (c.pointwise()) {
        int64_t x_base = (n * c.cin + g * c.cin_g()) * c.in_size();
        gemm::Operand in{{static_cast<const uint8_t*>(x) + x_base * int64_t(x_size), xt.dtype, outs, 1}};
        gemm::multiply(c.cout_g(), c.cin_g(), outs, weight, in, out);
      } else {
        multiply_columns(c, prepared.offsets, planes + g * c.cin_g() * c.plane(), weight, out);
      }
    }
  }
}

void run_conv(const KernelContext& ctx) {
  ConvShape c = conv_shape(ctx.plan, ctx.step);
  if (ctx.reference) conv_reference(ctx, c);
  else conv_fast(ctx, c);
}

}  // namespace

const KernelEntry& conv_kernel() {
  static const KernelEntry entry{"conv", check_conv, prepare_conv, conv_scratch, run_conv};
  return entry;
}

}  // namespace vorn::neural_engine
