// matmul (NumPy semantics: rank-1 promotion, transposes, broadcast batches).
// The reference accumulates in fp32 in k order; the fast path is the engine's
// product core, which reads the operands in place and rounds once. Constant
// operands are packed once at load.
#include <memory>
#include <vector>

#include "platform/neural_engine/kernels/families.h"
#include "platform/neural_engine/kernels/gemm/gemm.h"
#include "platform/neural_engine/kernels/parallel.h"
#include "platform/neural_engine/kernels/tensor_io.h"
#include "platform/neural_engine/kernels/weight_rows.h"

namespace vorn::neural_engine {
namespace {

struct MatmulShape {
  int64_t m, k, n;
  bool tx, ty;
  std::vector<int64_t> batch;               // broadcast batch dims
  std::vector<int64_t> x_batch, y_batch;    // element strides of one matrix per batch dim (0: broadcast)
  int64_t batches() const {
    int64_t b = 1;
    for (int64_t d : batch) b *= d;
    return b;
  }
};

MatmulShape matmul_shape(const Plan& plan, const PlanStep& step) {
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = operand(plan, step, 1);
  if (step.ints.size() != 2) fail_step(step, "missing transpose flags");
  MatmulShape s;
  s.tx = step.ints[0] != 0;
  s.ty = step.ints[1] != 0;
  if (x.shape.empty() || y.shape.empty()) fail_step(step, "operands must have rank 1 or more");
  if ((x.shape.size() == 1 && s.tx) || (y.shape.size() == 1 && s.ty)) fail_step(step, "transpose of a rank-1 operand");
  std::vector<int64_t> xs = x.shape, ys = y.shape;
  bool x_vector = xs.size() == 1, y_vector = ys.size() == 1;
  if (x_vector) xs.insert(xs.begin(), 1);
  if (y_vector) ys.push_back(1);
  size_t xr = xs.size(), yr = ys.size();
  s.m = s.tx ? xs[xr - 1] : xs[xr - 2];
  s.k = s.tx ? xs[xr - 2] : xs[xr - 1];
  int64_t k2 = s.ty ? ys[yr - 1] : ys[yr - 2];
  s.n = s.ty ? ys[yr - 2] : ys[yr - 1];
  if (k2 != s.k) fail_step(step, "inner dimensions differ");
  size_t br = std::max(xr, yr) - 2;
  s.batch.assign(br, 1);
  s.x_batch.assign(br, 0);
  s.y_batch.assign(br, 0);
  int64_t xstride = xs[xr - 1] * xs[xr - 2], ystride = ys[yr - 1] * ys[yr - 2];
  for (size_t i = br; i-- > 0;) {
    int64_t xi = int64_t(i) - int64_t(br - (xr - 2)), yi = int64_t(i) - int64_t(br - (yr - 2));
    int64_t dx = xi >= 0 ? xs[size_t(xi)] : 1;
    int64_t dy = yi >= 0 ? ys[size_t(yi)] : 1;
    if (dx != dy && dx != 1 && dy != 1) fail_step(step, "batch dimensions do not broadcast");
    s.batch[i] = dx == 1 ? dy : dx;
    s.x_batch[i] = dx == 1 ? 0 : xstride;
    s.y_batch[i] = dy == 1 ? 0 : ystride;
    xstride *= dx;
    ystride *= dy;
  }
  std::vector<int64_t> expect = s.batch;
  if (!x_vector) expect.push_back(s.m);
  if (!y_vector) expect.push_back(s.n);
  if (plan.tensors[step.output].shape != expect) fail_step(step, "result shape does not match the product");
  return s;
}

void check_float_operands(const Plan& plan, const PlanStep& step) {
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (has_operand(step, i)) {
      DType d = operand(plan, step, i).dtype;
      if (d != DType::fp16 && d != DType::fp32) fail_step(step, "operands must be fp16 or fp32");
    }
  DType d = plan.tensors[step.output].dtype;
  if (d != DType::fp16 && d != DType::fp32) fail_step(step, "result must be fp16 or fp32");
}

// An int32 product: int32 operands and result, accumulated exactly with the
// wrap-around of int32 arithmetic.
bool int32_product(const Plan& plan, const PlanStep& step) {
  return operand(plan, step, 0).dtype == DType::int32 && operand(plan, step, 1).dtype == DType::int32 &&
         plan.tensors[step.output].dtype == DType::int32;
}

void check_matmul(const Plan& plan, const PlanStep& step) {
  require_operands(plan, step, 2, 2);
  matmul_shape(plan, step);
  if (!int32_product(plan, step)) check_float_operands(plan, step);
}

// A view of one operand's matrix at element `offset`: x as A (m x k), y as B (k x n).
gemm::MatrixView x_view(const void* x, DType d, const MatmulShape& s, int64_t offset) {
  return {static_cast<const uint8_t*>(x) + offset * int64_t(dtype_size(d)), d, s.tx ? 1 : s.k, s.tx ? s.m : 1};
}
gemm::MatrixView y_view(const void* y, DType d, const MatmulShape& s, int64_t offset) {
  return {static_cast<const uint8_t*>(y) + offset * int64_t(dtype_size(d)), d, s.ty ? 1 : s.n, s.ty ? s.k : 1};
}

bool single_matrix(const std::vector<int64_t>& batch_strides) {
  for (int64_t b : batch_strides)
    if (b != 0) return false;
  return true;
}

// A constant y with one matrix against rows of x: every batch's rows follow
// one another in x and in the result, so they form one [batches * m, k]
// product against the weight y^T.
bool weight_rows_fit(const PlanTensor& x, const PlanTensor& y, const MatmulShape& s) {
  return y.storage == Storage::constant && x.storage != Storage::constant && single_matrix(s.y_batch) && !s.tx &&
         s.batches() * s.m <= kWeightRowsLimit;
}

// Constant operands packed once: y as the weight of a rows product, or
// operands with one matrix (broadcast over the batches) for the core.
struct MatmulPrepared final : PreparedStep {
  std::unique_ptr<WeightRows> rows;
  std::unique_ptr<gemm::PackedMatrix> x, y;
};

std::unique_ptr<PreparedStep> prepare_matmul(const Plan& plan, const PlanStep& step) {
  auto p = std::make_unique<MatmulPrepared>();
  if (int32_product(plan, step)) return p;
  MatmulShape s = matmul_shape(plan, step);
  const PlanTensor& x = operand(plan, step, 0);
  const PlanTensor& y = operand(plan, step, 1);
  const uint8_t* y_data = plan.constants.data() + y.offset;
  if (weight_rows_fit(x, y, s)) {
    // Element (j, k) of y^T.
    gemm::MatrixView weight{y_data, y.dtype, s.ty ? s.k : 1, s.ty ? 1 : s.n};
    p->rows = std::make_unique<WeightRows>(weight, s.n, s.k);
    return p;
  }
  if (x.storage == Storage::constant && single_matrix(s.x_batch))
    p->x = std::make_unique<gemm::PackedMatrix>(gemm::pack_a(x_view(plan.constants.data() + x.offset, x.dtype, s, 0), s.m, s.k));
  if (y.storage == Storage::constant && single_matrix(s.y_batch))
    p->y = std::make_unique<gemm::PackedMatrix>(gemm::pack_b(y_view(y_data, y.dtype, s, 0), s.k, s.n));
  return p;
}

uint64_t matmul_scratch(const Plan& plan, const PlanStep& step) {
  if (int32_product(plan, step)) return 0;
  MatmulShape s = matmul_shape(plan, step);
  if (!weight_rows_fit(operand(plan, step, 0), operand(plan, step, 1), s)) return 0;
  return WeightRows::scratch_bytes(s.batches() * s.m, s.n, s.k);
}

// One batch's matrices: offsets of x and y.
void batch_offsets(const MatmulShape& s, int64_t b, int64_t* xo, int64_t* yo) {
  *xo = *yo = 0;
  for (size_t i = s.batch.size(); i-- > 0;) {
    int64_t idx = b % s.batch[i];
    b /= s.batch[i];
    *xo += idx * s.x_batch[i];
    *yo += idx * s.y_batch[i];
  }
}

// Where x[i, k] and y[k, j] of one batch lie, transposed or not.
int64_t x_index(const MatmulShape& s, int64_t i, int64_t k) { return s.tx ? k * s.m + i : i * s.k + k; }
int64_t y_index(const MatmulShape& s, int64_t k, int64_t j) { return s.ty ? j * s.k + k : k * s.n + j; }

// Multiply-adds below which a product is one worker's share of a batch.
constexpr int64_t kSmallProduct = int64_t(1) << 22;

// Unsigned arithmetic wraps where signed overflow would be undefined.
void run_int32_matmul(const MatmulShape& s, const int32_t* x, const int32_t* y, int32_t* out) {
  for (int64_t i = 0; i < s.m; ++i)
    for (int64_t j = 0; j < s.n; ++j) {
      uint32_t acc = 0;
      for (int64_t k = 0; k < s.k; ++k) acc += uint32_t(x[x_index(s, i, k)]) * uint32_t(y[y_index(s, k, j)]);
      out[i * s.n + j] = int32_t(acc);
    }
}

void run_matmul(const KernelContext& ctx) {
  const PlanStep& step = ctx.step;
  MatmulShape s = matmul_shape(ctx.plan, step);
  const PlanTensor& xt = operand(ctx.plan, step, 0);
  const PlanTensor& yt = operand(ctx.plan, step, 1);
  const PlanTensor& ot = ctx.tensor(step.output);
  const void* x = ctx.pointers[step.inputs[0]];
  const void* y = ctx.pointers[step.inputs[1]];
  void* out = ctx.pointers[step.output];
  const bool integer = int32_product(ctx.plan, step);
  const auto* prepared = static_cast<const MatmulPrepared*>(ctx.prepared);
  if (!ctx.reference && prepared->rows) {
    prepared->rows->run({x, xt.dtype, s.k}, s.batches() * s.m, {out, ot.dtype, s.n}, reinterpret_cast<float*>(ctx.scratch));
    return;
  }
  if (integer || ctx.reference) {
    for (int64_t b = 0; b < s.batches(); ++b) {
      int64_t xo, yo;
      batch_offsets(s, b, &xo, &yo);
      int64_t oo = b * s.m * s.n;
      if (integer) {
        run_int32_matmul(s, static_cast<const int32_t*>(x) + xo, static_cast<const int32_t*>(y) + yo,
                         static_cast<int32_t*>(out) + oo);
        continue;
      }
      for (int64_t i = 0; i < s.m; ++i)
        for (int64_t j = 0; j < s.n; ++j) {
          float acc = 0;
          for (int64_t k = 0; k < s.k; ++k)
            acc += read_float(x, xt.dtype, xo + x_index(s, i, k)) * read_float(y, yt.dtype, yo + y_index(s, k, j));
          write_float(out, ot.dtype, oo + i * s.n + j, acc);
        }
    }
    return;
  }
  auto product = [&](int64_t b) {
    int64_t xo, yo;
    batch_offsets(s, b, &xo, &yo);
    void* c = static_cast<uint8_t*>(out) + b * s.m * s.n * int64_t(dtype_size(ot.dtype));
    gemm::Operand a{x_view(x, xt.dtype, s, xo), prepared->x.get()}, bo{y_view(y, yt.dtype, s, yo), prepared->y.get()};
    gemm::multiply(s.m, s.k, s.n, a, bo, {c, ot.dtype, s.n, 1});
  };
  // Batches of small products (attention heads) go to the workers whole:
  // the core would split each one thinly, or not at all when its rows are
  // one row block. Few large ones keep the core's own split.
  const bool by_batch = s.batches() >= int64_t(2 * parallel_width()) ||
                        (s.batches() >= int64_t(parallel_width()) && s.m * s.k * s.n <= kSmallProduct);
  if (by_batch && s.batches() > 1) {
    parallel_for(size_t(s.batches()), 1, [&](size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b) product(int64_t(b));
    });
    return;
  }
  for (int64_t b = 0; b < s.batches(); ++b) product(b);
}

}  // namespace

const KernelEntry& matmul_kernel() {
  static const KernelEntry entry{"matmul", check_matmul, prepare_matmul, matmul_scratch, run_matmul};
  return entry;
}

}  // namespace vorn::neural_engine
