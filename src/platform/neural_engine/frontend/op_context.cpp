/*
 * OpContext wraps one Operation while its checker runs: each argument name in op_.args maps to
 * value ids, which index program_.values. The readers (value, ints, floats, bools, text) check the
 * kind and dtype of the bound value before decoding its constant bytes. The default_* helpers and
 * set_ints append a new constant to program_.values and bind it in op_.args. Any reference a
 * reader returned can therefore dangle after such a call. Every error goes through fail, which
 * puts the op name first and the argument's written location when one is known.
 */
#include "platform/neural_engine/frontend/op_context.h"

#include <cmath>
#include <cstring>

#include "platform/neural_engine/frontend/constant_budget.h"
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/literals.h"
#include "platform/neural_engine/frontend/types.h"
#include "platform/neural_engine/padding.h"

namespace vorn::neural_engine::frontend {

// Only references are kept for program, op and arg_locs, so all three must outlive the context;
// budget may be null.
OpContext::OpContext(Program& program, Operation& op, const std::map<std::string, SourceLoc>& arg_locs,
                     std::string output_name, int opset, const ConstantBudget* budget)
    : program_(program),
      op_(op),
      arg_locs_(arg_locs),
      output_name_(std::move(output_name)),
      opset_(opset),
      budget_(budget) {}

void OpContext::require_constant_room(uint64_t bytes) const {
  // With no budget attached, no limit is checked and the call does nothing.
  if (budget_) budget_->require_room(bytes, op_.loc);
}

// A default added earlier counts as present, so a second default_* call for the same name changes
// nothing.
bool OpContext::has(const char* param) const { return op_.args.count(param) != 0; }

// A tuple of any size other than one fails here, including an empty one; concat-style tuples must
// be read through tuple instead.
const Value& OpContext::value(const char* param) const {
  auto it = op_.args.find(param);
  if (it == op_.args.end()) fail(std::string("missing argument '") + param + "'");
  if (it->second.size() != 1) fail(param, "expects one value, not a tuple");
  // This is a reference into program_.values, which add_default may reallocate.
  return program_.values[size_t(it->second[0])];
}

bool OpContext::is_constant(const char* param) const { return value(param).kind == ValueKind::constant; }

// Each copy carries only name, type and kind, so data, text and loc are left default. A bound but
// empty tuple gives an empty vector rather than a failure.
std::vector<Value> OpContext::tuple(const char* param) const {
  auto it = op_.args.find(param);
  if (it == op_.args.end()) fail(std::string("missing argument '") + param + "'");
  std::vector<Value> values;
  for (int id : it->second) {
    const Value& v = program_.values[size_t(id)];
    Value copy;
    copy.name = v.name;
    copy.type = v.type;
    copy.kind = v.kind;
    values.push_back(std::move(copy));
  }
  return values;
}

std::vector<int64_t> OpContext::ints(const char* param) const {
  const Value& v = value(param);
  if (v.kind != ValueKind::constant) fail(param, "must be a constant");
  if (v.type.dtype != DType::int32) fail(param, std::string("must be int32, not ") + dtype_name(v.type.dtype));
  return constant_ints(v);
}

// require_scalar rejects any non-empty shape before the first decoded element is read.
int64_t OpContext::int_scalar(const char* param) const {
  require_scalar(param);
  return ints(param)[0];
}

// No dtype is checked here; the decoded floats are widened to double for the caller.
std::vector<double> OpContext::floats(const char* param) const {
  const Value& v = value(param);
  if (v.kind != ValueKind::constant) fail(param, "must be a constant");
  std::vector<float> f = constant_floats(v);
  return std::vector<double>(f.begin(), f.end());
}

bool OpContext::boolean(const char* param) const {
  require_scalar(param);
  return bools(param)[0];
}

std::vector<bool> OpContext::bools(const char* param) const {
  const Value& v = value(param);
  if (v.kind != ValueKind::constant) fail(param, "must be a constant");
  if (v.type.dtype != DType::boolean) fail(param, std::string("must be bool, not ") + dtype_name(v.type.dtype));
  // Each stored byte becomes one bool, with any nonzero byte reading as true.
  return std::vector<bool>(v.data.begin(), v.data.end());
}

const std::string& OpContext::text(const char* param) const {
  const Value& v = value(param);
  if (v.kind != ValueKind::constant || v.type.dtype != DType::string) fail(param, "must be a constant string");
  // This is returned by reference, so it is invalidated like value() when a default is added
  // later.
  return v.text;
}

// The new value goes at the end of program_.values, so its id is the old size. The binding is
// overwritten, which lets set_ints replace an argument the text did bind; the old value stays in
// the program. For example, output "y" and param "axes" give a constant named "y.axes".
int OpContext::add_default(const char* param, Value value) {
  value.name = output_name_ + "." + param;  // '.' cannot occur in MIL names: no clash
  value.kind = ValueKind::constant;
  value.loc = op_.loc;
  int id = int(program_.values.size());
  program_.values.push_back(std::move(value));
  op_.args[param] = {id};
  return id;
}

void OpContext::default_ints(const char* param, const std::vector<int64_t>& values, bool scalar) {
  if (has(param)) return;
  set_ints(param, values, scalar);
}

// There is no has() check here, unlike default_ints. Each value is narrowed to int32 and stored as
// 4 bytes in host order, so three values make shape [3] and 12 bytes. With scalar set, the shape
// stays empty.
void OpContext::set_ints(const char* param, const std::vector<int64_t>& values, bool scalar) {
  Value v;
  v.type.dtype = DType::int32;
  if (!scalar) v.type.shape = {int64_t(values.size())};
  v.data.resize(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    int32_t x = int32_t(values[i]);
    std::memcpy(v.data.data() + 4 * i, &x, 4);
  }
  add_default(param, std::move(v));
}

void OpContext::default_bools(const char* param, const std::vector<bool>& values, bool scalar) {
  if (has(param)) return;
  Value v;
  v.type.dtype = DType::boolean;
  if (!scalar) v.type.shape = {int64_t(values.size())};
  // Each bool takes one byte, 0 or 1, matching what bools() decodes.
  for (bool b : values) v.data.push_back(b ? 1 : 0);
  add_default(param, std::move(v));
}

void OpContext::default_string(const char* param, const std::string& text) {
  if (has(param)) return;
  Value v;
  v.type.dtype = DType::string;
  // A string constant keeps its content in text and leaves data empty.
  v.text = text;
  add_default(param, std::move(v));
}

void OpContext::default_filled(const char* param, const TensorType& type, double fill) {
  if (has(param)) return;
  // A negative count and anything above kMaxDefaultElements (2^26 elements) are both refused. For
  // example, fp16 with shape [2,3] gives 6 elements and 12 bytes.
  int64_t count = checked_element_count(type.shape);
  if (count < 0 || count > kMaxDefaultElements) {
    fail(std::string("the default for '") + param + "' (" + type_text(type) +
         ") is too large; pass the argument explicitly");
  }
  Value v;
  v.type = type;
  v.data.resize(size_t(count) * dtype_size(type.dtype));
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* at = v.data.data() + i * dtype_size(type.dtype);
    switch (type.dtype) {
      case DType::fp16: {
        // This rounds from the double directly, not through float, so the half is rounded only
        // once.
        uint16_t h = double_to_half(fill);
        std::memcpy(at, &h, 2);
        break;
      }
      case DType::fp32: {
        float f = float(fill);
        std::memcpy(at, &f, 4);
        break;
      }
      case DType::boolean: *at = fill != 0; break;
      // String elements leave their bytes as the resize made them.
      case DType::string: break;
      default: {
        // Integer dtypes: the value in its width, little-endian.
        int64_t n = int64_t(fill);
        std::memcpy(at, &n, dtype_size(type.dtype));
        break;
      }
    }
  }
  add_default(param, std::move(v));
}

void OpContext::require_same_dtype(const char* param, const char* reference) const {
  DType a = type(param).dtype;
  DType b = type(reference).dtype;
  if (a != b) {
    fail(param, std::string("has dtype ") + dtype_name(a) + ", expected " + dtype_name(b) + " (the dtype of '" +
                    reference + "')");
  }
}

// The rank bounds are inclusive. When the two are equal, the message shows one number; otherwise
// it shows a range such as "3 to 5".
void OpContext::require_rank(const char* param, size_t min_rank, size_t max_rank) const {
  size_t r = rank(param);
  if (r < min_rank || r > max_rank) {
    std::string range = min_rank == max_rank ? std::to_string(min_rank)
                                             : std::to_string(min_rank) + " to " + std::to_string(max_rank);
    fail(param, "has rank " + std::to_string(r) + " (" + type_text(type(param)) + "), expected rank " + range);
  }
}

void OpContext::require_pad_type(bool same_lower_allowed) const {
  // text() fails first if pad_type is unbound or is not a constant string, so a checker adds its
  // default before calling this.
  const std::string& pad_type = text("pad_type");
  if (known_pad_type(pad_type, same_lower_allowed)) return;
  fail("pad_type", "unknown padding " + quoted(pad_type) +
                       (same_lower_allowed ? " (expected \"valid\", \"same\", \"same_lower\" or \"custom\")"
                                           : " (expected \"valid\", \"same\" or \"custom\")"));
}

void OpContext::require_scalar(const char* param) const {
  if (!type(param).shape.empty()) fail(param, "must be a scalar, not " + type_text(type(param)));
}

void OpContext::require_vector(const char* param, size_t length) const {
  const TensorType t = type(param);
  if (t.shape.size() != 1 || t.shape[0] != int64_t(length)) {
    fail(param, "must hold " + std::to_string(length) + " value" + (length == 1 ? "" : "s") + " (tensor<" +
                    dtype_name(t.dtype) + ", [" + std::to_string(length) + "]>), not " + type_text(t));
  }
}

// Shapes are aligned from the right, and out grows by prepending 1s. A dimension that is equal or
// 1 in the input is kept, a 1 in out takes the input's size, and anything else fails. The first
// shape only meets 1s, so it never fails, and `first` is set before any failure names it. For
// example, [3,1] with [4] gives [3,4].
std::vector<int64_t> OpContext::broadcast(std::initializer_list<const char*> params) const {
  std::vector<int64_t> out;
  const char* first = nullptr;
  for (const char* p : params) {
    const std::vector<int64_t> shape = type(p).shape;
    if (shape.size() > out.size()) out.insert(out.begin(), shape.size() - out.size(), 1);
    size_t offset = out.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
      int64_t& d = out[offset + i];
      if (d == shape[i] || shape[i] == 1) continue;
      if (d == 1) {
        d = shape[i];
        continue;
      }
      fail(p, "shape " + shape_text(shape) + " does not broadcast with " + shape_text(type(first).shape) +
                  " of '" + first + "'");
    }
    if (!first) first = p;
  }
  return out;
}

int64_t OpContext::axis(const char* param, int64_t axis, size_t rank) const {
  int64_t r = int64_t(rank);
  // The valid range is -rank to rank-1, so rank 4 maps axis -1 to 3. For rank 0, every axis fails.
  if (axis < -r || axis >= r) {
    fail(param, "axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  }
  return axis < 0 ? axis + r : axis;
}

void OpContext::fail(const std::string& message) const {
  fail_at(op_.loc, std::string(op_name()) + ": " + message);
}

// Defaulted arguments have no written location, so they are reported at the op.
void OpContext::fail(const char* param, const std::string& message) const {
  auto it = arg_locs_.find(param);
  SourceLoc loc = it == arg_locs_.end() ? op_.loc : it->second;
  fail_at(loc, std::string(op_name()) + " '" + param + "': " + message);
}

// This indexes the last two dimensions of x without checking them, so the caller must already have
// ensured that x has rank 2 or more.
std::vector<int64_t> upsampled_shape(OpContext& c) {
  const char* names[2] = {"scale_factor_height", "scale_factor_width"};
  for (const char* p : names) {
    c.default_ints(p, {1}, true);
    c.require_scalar(p);
  }
  // x's shape is copied after the defaults are added, as value() requires.
  std::vector<int64_t> out = c.type("x").shape;
  const size_t r = out.size();
  for (size_t i = 0; i < 2; ++i) {
    double scale = c.floats(names[i])[0];
    // For example, x [1,3,10,20] with scales 2 and 1.5 gives [1,3,20,30].
    int64_t size = int64_t(std::floor(double(out[r - 2 + i]) * scale));
    // The negated comparison also catches a NaN scale. A scale that floors a dimension to 0 fails
    // too, for example 0.05 on a dimension of 10 (floor 0.5 = 0).
    if (!(scale > 0) || size < 1) c.fail(names[i], "scale " + std::to_string(scale) + " leaves no output");
    out[r - 2 + i] = size;
  }
  return out;
}

}  // namespace vorn::neural_engine::frontend
