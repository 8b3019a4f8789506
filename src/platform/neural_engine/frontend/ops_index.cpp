// reduce_argmax, reduce_argmin, argsort and topk.
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Falls back to int32 when the parameter is absent, and accepts only int32 or uint16.
DType index_dtype(OpContext& c, const char* param) {
  c.default_string(param, "int32");
  const std::string& name = c.text(param);
  if (name != "int32" && name != "uint16") c.fail(param, "must be \"int32\" or \"uint16\", not " + quoted(name));
  return name == "int32" ? DType::int32 : DType::uint16;
}

// Shared by all four ops. A rank-0 x is refused because it has no axis to pick.
int64_t normalised_axis(OpContext& c) {
  c.default_ints("axis", {-1}, true);
  if (c.rank("x") == 0) c.fail("x", "must have rank 1 or more");
  int64_t axis = c.axis("axis", c.int_scalar("axis"), c.rank("x"));
  c.set_ints("axis", {axis}, true);
  return axis;
}

void infer_arg_reduce(OpContext& c) {
  int64_t axis = normalised_axis(c);
  c.default_bools("keep_dims", {false}, true);
  DType dtype = index_dtype(c, "output_dtype");
  std::vector<int64_t> out = c.type("x").shape;
  // keep_dims leaves the reduced axis at size 1; otherwise the axis is removed. Example: x [3,4,5]
  // on axis 1 gives [3,1,5] or [3,5].
  if (c.boolean("keep_dims")) out[size_t(axis)] = 1;
  else out.erase(out.begin() + axis);
  c.set_result({dtype, out});
}

void infer_argsort(OpContext& c) {
  // The result is int32 indices of x's shape, whatever x's dtype.
  normalised_axis(c);
  c.default_bools("ascending", {false}, true);
  c.set_result({DType::int32, c.type("x").shape});
}

void infer_topk(OpContext& c) {
  int64_t axis = normalised_axis(c);
  c.default_ints("k", {1}, true);
  c.default_bools("ascending", {false}, true);
  c.default_bools("sort", {true}, true);
  c.default_bools("return_indices", {true}, true);
  std::vector<int64_t> shape = c.type("x").shape;
  int64_t k = c.int_scalar("k");
  // A k of -1 stands for the whole axis, so it is replaced before the range check.
  if (k == -1) k = shape[size_t(axis)];
  if (k < 1 || k > shape[size_t(axis)]) {
    c.fail("k", std::to_string(k) + " is outside 1.." + std::to_string(shape[size_t(axis)]) + ", the size of axis " +
                    std::to_string(axis));
  }
  // The resolved k is written back, so the op never keeps the -1.
  c.set_ints("k", {k}, true);
  shape[size_t(axis)] = k;
  // Without indices there is a single result. output_indices_dtype must then be absent, because
  // nothing would use it.
  if (!c.boolean("return_indices")) {
    if (c.has("output_indices_dtype")) c.fail("output_indices_dtype", "is given without return_indices");
    c.set_result({c.type("x").dtype, shape});
    return;
  }
  // The values keep x's dtype. Both results share the shape whose axis is cut to k.
  c.set_results({{c.type("x").dtype, shape}, {index_dtype(c, "output_indices_dtype"), shape}});
}

const std::vector<ParamSignature> kArgReduce = {{"x", true, false, kNumeric},
                                                {"axis", false, true, kInt},
                                                {"keep_dims", false, true, kBool},
                                                {"output_dtype", false, true, kString}};

}  // namespace

const OpSignature op_signature_reduce_argmax{kArgReduce, infer_arg_reduce};
const OpSignature op_signature_reduce_argmin{kArgReduce, infer_arg_reduce};
const OpSignature op_signature_argsort{
    {{"x", true, false, kNumeric}, {"axis", false, true, kInt}, {"ascending", false, true, kBool}}, infer_argsort};
const OpSignature op_signature_topk{{{"x", true, false, kNumeric | kNarrowInt},
                                     {"k", false, true, kInt},
                                     {"axis", false, true, kInt},
                                     {"ascending", false, true, kBool},
                                     {"sort", false, true, kBool},
                                     {"return_indices", false, true, kBool},
                                     {"output_indices_dtype", false, true, kString}},
                                    infer_topk};

}  // namespace vorn::neural_engine::frontend
