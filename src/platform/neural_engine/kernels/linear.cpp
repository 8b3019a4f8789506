// linear: x [..., Din] · W^T + b, W [Dout, Din], b [Dout] (optional), and the
// write-back stages the compiler may have moved into it (unary float
// operations and one residual add, operand 3; their codes in ints, two floats
// each). The reference accumulates in fp32 in k order; the fast path is a rows
// product (weight_rows.h) for a constant weight and few enough rows, else the
// product core with the weight as its right operand. Either rounds once.
#include <memory>
#include <vector>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/weight_rows.h"

namespace vorn::neural_engine {
namespace {

// rows is every axis of x but the last folded together, so a rank-3 x becomes one [rows, din]
// matrix.
struct Dims {
  int64_t rows, din, dout;
};

// Example: x [2, 3, 8] and W [16, 8] give din 8, dout 16 and rows 48 / 8 = 6, and the result must
// be [2, 3, 16]; check, prepare, scratch and run each recompute these from the plan.
Dims linear_dims(const Plan& plan, const PlanStep& step) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& w = operand(plan, step, 1);
  if (x.shape.empty() || w.shape.size() != 2 || w.shape[1] != x.shape.back()) fail_step(step, "weight shape");
  Dims d{0, x.shape.back(), w.shape[0]};
  // A zero din divides by 1 instead, so an empty x yields zero rows rather than a division by
  // zero.
  d.rows = x.element_count() / (d.din ? d.din : 1);
  std::vector<int64_t> expect = x.shape;
  expect.back() = d.dout;
  if (plan.tensors[step.output].shape != expect) fail_step(step, "result shape does not match");
  if (has_operand(step, 2) && operand(plan, step, 2).element_count() != d.dout) fail_step(step, "bias size");
  return d;
}

// check, prepare, scratch and run all decide the path through this one test, so the prepared
// state, the scratch size and the path taken at run time agree.
bool rows_product(const Plan& plan, const PlanStep& step, const Dims& d) {
  return operand(plan, step, 1).storage == Storage::constant && d.rows <= kWeightRowsLimit;
}

// Stage i pairs the code ints[i] with the parameters floats[2i] and floats[2i+1], and the stages
// keep their order. Every code must be a unary float operation, except a single add, which takes
// the residual operand.
std::vector<RowStage> stages(const Plan& plan, const PlanStep& step) {
  if (step.ints.size() > kMaxRowStages || step.floats.size() != 2 * step.ints.size())
    fail_step(step, "malformed write-back stages");
  std::vector<RowStage> out;
  bool residual = false;
  for (size_t i = 0; i < step.ints.size(); ++i) {
    const int64_t code = step.ints[i];
    if (code < 0 || code >= int64_t(MilOp::count)) fail_step(step, "unknown write-back stage " + std::to_string(code));
    const MilOp op = MilOp(code);
    if (op == MilOp::add) {
      if (residual) fail_step(step, "more than one residual stage");
      residual = true;
    } else if (!unary_float_stage(op)) {
      fail_step(step, std::string("write-back stage ") + mil_op_name(op) + " is not a unary float operation");
    }
    // An add stage also stores its two floats; finish_value reads only the residual for it.
    out.push_back({op, {step.floats[2 * i], step.floats[2 * i + 1]}});
  }
  // A residual stage and operand 3 must come together: either one without the other fails.
  if (residual != has_operand(step, 3)) fail_step(step, "residual operand");
  if (residual) {
    const PlanTensor& r = operand(plan, step, 3);
    const PlanTensor& y = plan.tensors[step.output];
    if (r.shape != y.shape || (r.dtype != DType::fp16 && r.dtype != DType::fp32))
      fail_step(step, "the residual must be fp16 or fp32 of the result's shape");
  }
  return out;
}

void check_linear(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 4);
  const Dims d = linear_dims(plan, step);
  // Operand 3 is skipped because stages() checks the residual's dtype together with its shape.
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (i != 3 && has_operand(step, i)) {
      DType t = operand(plan, step, i).dtype;
      if (t != DType::fp16 && t != DType::fp32) fail_step(step, "operands must be fp16 or fp32");
    }
  DType t = plan.tensors[step.output].dtype;
  if (t != DType::fp16 && t != DType::fp32) fail_step(step, "result must be fp16 or fp32");
  // Only the rows product applies the stages in its write-back; the product-core call in
  // run_linear gets none, so stages on that path are refused here.
  if (!stages(plan, step).empty() && !rows_product(plan, step, d))
    fail_step(step, "write-back stages need a constant weight and at most " + std::to_string(kWeightRowsLimit) + " rows");
}

struct LinearPrepared final : PreparedStep {
  std::unique_ptr<WeightRows> rows;
  std::unique_ptr<gemm::PackedMatrix> weight;
  std::vector<float> bias;  // a constant bias in fp32
  std::vector<RowStage> stages;
};

// A constant weight is laid out once here for whichever path rows_product picks; a computed weight
// leaves both pointers null.
std::unique_ptr<PreparedStep> prepare_linear(const Plan& plan, const PlanStep& step) {
  auto p = std::make_unique<LinearPrepared>();
  const Dims d = linear_dims(plan, step);
  const PlanTensor& w = operand(plan, step, 1);
  if (w.storage == Storage::constant) {
    const uint8_t* data = plan.constants.data() + w.offset;
    // The rows product views W as dout rows of din; pack_b views the same bytes as a din by dout
    // matrix whose element (k, o) is at o * din + k, that is W^T.
    if (rows_product(plan, step, d)) p->rows = std::make_unique<WeightRows>(gemm::MatrixView{data, w.dtype, d.din, 1}, d.dout, d.din);
    else p->weight = std::make_unique<gemm::PackedMatrix>(gemm::pack_b({data, w.dtype, 1, d.din}, d.din, d.dout));
  }
  // Only a constant bias is converted here; an empty vector tells run_linear to read the bias on
  // each call.
  if (has_operand(step, 2) && operand(plan, step, 2).storage == Storage::constant) {
    const PlanTensor& b = operand(plan, step, 2);
    p->bias.resize(size_t(d.dout));
    for (int64_t o = 0; o < d.dout; ++o) p->bias[size_t(o)] = read_float(plan.constants.data() + b.offset, b.dtype, o);
  }
  p->stages = stages(plan, step);
  return p;
}

// Only the rows product needs scratch; the product core gets none.
uint64_t linear_scratch(const Plan& plan, const PlanStep& step) {
  const Dims d = linear_dims(plan, step);
  return rows_product(plan, step, d) ? WeightRows::scratch_bytes(d.rows, d.dout, d.din) : 0;
}

// One value through the stages, as the write-back takes it.
float finish_value(float v, const std::vector<RowStage>& stages, const void* residual, DType residual_dtype, int64_t at) {
  for (const RowStage& s : stages) {
    // The residual is read at the same flat index as the output element, since stages() required
    // its shape to equal the result's.
    if (s.op == MilOp::add) v += read_float(residual, residual_dtype, at);
    else v = elementwise_def(s.op)->scalar(&v, s.params);
  }
  return v;
}

void run_linear(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  const Dims d = linear_dims(ctx.plan, step);
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& wt = operand(ctx.plan, step, 1);
  const PlanTensor& ot = ctx.tensor(step.output);
  const void* x = ctx.pointers[step.inputs[0]];
  const void* w = ctx.pointers[step.inputs[1]];
  const void* b = has_operand(step, 2) ? ctx.pointers[step.inputs[2]] : nullptr;
  DType bd = b ? operand(ctx.plan, step, 2).dtype : DType::fp32;
  const void* residual = has_operand(step, 3) ? ctx.pointers[step.inputs[3]] : nullptr;
  DType rd = residual ? operand(ctx.plan, step, 3).dtype : DType::fp16;
  void* out = ctx.pointers[step.output];
  const auto& prepared = static_cast<const LinearPrepared&>(*ctx.prepared);
  // The reference adds the bias before the stages and rounds once, in write_float, after the last
  // stage.
  if (ctx.reference) {
    for (int64_t r = 0; r < d.rows; ++r)
      for (int64_t o = 0; o < d.dout; ++o) {
        float acc = 0;
        for (int64_t k = 0; k < d.din; ++k)
          acc += read_float(x, xt.dtype, r * d.din + k) * read_float(w, wt.dtype, o * d.din + k);
        if (b) acc += read_float(b, bd, o);
        write_float(out, ot.dtype, r * d.dout + o, finish_value(acc, prepared.stages, residual, rd, r * d.dout + o));
      }
    return;
  }
  // A constant bias was converted at load; a computed one is converted here.
  std::vector<float> computed_bias;
  // An empty prepared bias with b set means the bias is computed, so it is read into fp32 for this
  // call only.
  if (b && prepared.bias.empty()) {
    computed_bias.resize(size_t(d.dout));
    for (int64_t o = 0; o < d.dout; ++o) computed_bias[size_t(o)] = read_float(b, bd, o);
  }
  const float* bias_data = !b ? nullptr : prepared.bias.empty() ? computed_bias.data() : prepared.bias.data();
  // The rows product adds the bias, runs the stages and adds the residual as it writes each row.
  if (prepared.rows) {
    WeightRowsOutput target{out, ot.dtype, d.dout, bias_data, prepared.stages.data(), prepared.stages.size(), residual, rd};
    prepared.rows->run({x, xt.dtype, d.din}, d.rows, target, reinterpret_cast<float*>(ctx.scratch));
    return;
  }
  // prepared.weight is null when w is computed, leaving the core only the view of w.
  gemm::Operand weight{{w, wt.dtype, 1, d.din}, prepared.weight.get()};
  gemm::multiply(d.rows, d.din, d.dout, {{x, xt.dtype, d.din, 1}}, weight, {out, ot.dtype, d.dout, 1, nullptr, bias_data});
}

}  // namespace

const KernelEntry& linear_kernel() {
  static const KernelEntry entry{"linear", check_linear, prepare_linear, linear_scratch, run_linear};
  return entry;
}

}  // namespace vorn::neural_engine
