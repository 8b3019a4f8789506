/*
 * Implements the IR helpers. Per-dtype facts come from one table indexed by the DType code, and op
 * names come from the same mil_ops.inc list that defines MilOp. Typed reads of constants go
 * through require_constant, which checks the kind and that data holds element_count() elements of
 * dtype_size bytes. integer_element is the shared reader for integer and bool data; string
 * constants keep their content in text instead.
 */
#include "platform/neural_engine/ir.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/neural_engine/fp16.h"

namespace vorn::neural_engine {

namespace {
struct DTypeInfo {
  const char* name;
  size_t size;
  int bits;
  int64_t min, max;  // integer range (floats: unused)
};
// Rows must follow the DType order, since info indexes by the enum's value; the static_assert
// checks only the count. bits is the width in a weight blob and size the width in memory, so
// sub-byte types take 1 byte each.
const DTypeInfo kDTypes[] = {
    {"fp16", 2, 16, 0, 0},          {"fp32", 4, 32, 0, 0},         {"int32", 4, 32, INT32_MIN, INT32_MAX},
    {"bool", 1, 8, 0, 1},           {"string", 1, 8, 0, 0},        {"int8", 1, 8, -128, 127},
    {"uint8", 1, 8, 0, 255},        {"int16", 2, 16, -32768, 32767}, {"uint16", 2, 16, 0, 65535},
    {"uint32", 4, 32, 0, UINT32_MAX}, {"int4", 1, 4, -8, 7},         {"uint1", 1, 1, 0, 1},
    {"uint2", 1, 2, 0, 3},          {"uint3", 1, 3, 0, 7},         {"uint4", 1, 4, 0, 15},
    {"uint6", 1, 6, 0, 63},
};
static_assert(sizeof(kDTypes) / sizeof(kDTypes[0]) == size_t(DType::count), "one row per dtype");
// A code at or past count reads the string row instead of running off the table; dtype_name still
// shows such codes as "?".
const DTypeInfo& info(DType d) { return kDTypes[d < DType::count ? size_t(d) : size_t(DType::string)]; }
}  // namespace

const char* dtype_name(DType dtype) { return dtype < DType::count ? info(dtype).name : "?"; }
size_t dtype_size(DType dtype) { return info(dtype).size; }
int dtype_bits(DType dtype) { return info(dtype).bits; }
int64_t dtype_min(DType dtype) { return info(dtype).min; }
int64_t dtype_max(DType dtype) { return info(dtype).max; }
// Relies on the enum order: int8 through uint6 lie between int8 and count, so every constant-only
// type counts as integer, while fp16, fp32, bool and string do not.
bool is_integer(DType d) { return d == DType::int32 || (d >= DType::int8 && d < DType::count); }
// fp16, fp32, int32 and bool (the codes up to boolean) plus int8 through uint16; string and the
// constant-only types are excluded.
bool is_tensor_dtype(DType d) { return d <= DType::boolean || (d >= DType::int8 && d <= DType::uint16); }

int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string type_text(const TensorType& type) {
  if (type.shape.empty()) return dtype_name(type.dtype);
  std::string text = std::string("tensor<") + dtype_name(type.dtype) + ", [";
  for (size_t i = 0; i < type.shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(type.shape[i]);
  }
  return text + "]>";
}

namespace {
constexpr const char* kOpNames[] = {
#define VORN_MIL_OP(id, text) text,
#include "platform/neural_engine/mil_ops.inc"
#undef VORN_MIL_OP
};
}  // namespace

const char* mil_op_name(MilOp op) { return op < MilOp::count ? kOpNames[size_t(op)] : "?"; }

std::optional<MilOp> mil_op_from_name(std::string_view name) {
  // Built once, on the first call; the keys view the string literals in kOpNames, which outlive
  // the map, and for a repeated name emplace keeps the first op.
  static const std::unordered_map<std::string_view, MilOp> by_name = [] {
    std::unordered_map<std::string_view, MilOp> m;
    for (size_t i = 0; i < size_t(MilOp::count); ++i) m.emplace(kOpNames[i], MilOp(i));
    return m;
  }();
  auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

int Operation::arg(const std::string& parameter) const {
  auto it = args.find(parameter);
  // A tuple binding of several ids gives -1 just like an absent parameter, so a caller expecting
  // one value never gets one item of a tuple.
  return it == args.end() || it->second.size() != 1 ? -1 : it->second[0];
}

namespace {
template <class T>
T element(const Value& v, int64_t i) {
  T x;
  std::memcpy(&x, v.data.data() + i * sizeof(T), sizeof(T));
  return x;
}
void require_constant(const Value& v) {
  if (v.kind != ValueKind::constant) throw std::logic_error("value '" + v.name + "' is not constant");
  // String constants are exempt: their content sits in text, not data.
  if (v.type.dtype != DType::string &&
      v.data.size() != size_t(v.type.element_count()) * dtype_size(v.type.dtype)) {
    throw std::logic_error("constant '" + v.name + "' has the wrong data size");
  }
}
}  // namespace

int64_t integer_element(const void* data, DType dtype, int64_t i) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (dtype) {
    case DType::int32: {
      int32_t x;
      std::memcpy(&x, bytes + i * 4, 4);
      return x;
    }
    case DType::uint32: {
      uint32_t x;
      std::memcpy(&x, bytes + i * 4, 4);
      return x;
    }
    case DType::int16: {
      int16_t x;
      std::memcpy(&x, bytes + i * 2, 2);
      return x;
    }
    case DType::uint16: {
      uint16_t x;
      std::memcpy(&x, bytes + i * 2, 2);
      return x;
    }
    case DType::int8:
    // int4 shares the int8 read because unpack stored it sign-extended; uint32 values are
    // zero-extended into the int64 result.
    case DType::int4: return int8_t(bytes[i]);
    default: return bytes[i];  // bool, uint8 and the unsigned sub-byte types
  }
}

std::vector<float> constant_floats(const Value& v) {
  require_constant(v);
  int64_t n = v.type.element_count();
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (v.type.dtype) {
      case DType::fp16: out[i] = half_to_float(element<uint16_t>(v, i)); break;
      case DType::fp32: out[i] = element<float>(v, i); break;
      case DType::boolean: out[i] = v.data[i] ? 1.0f : 0.0f; break;
      case DType::string: throw std::logic_error("string constant '" + v.name + "' is not numeric");
      // The integer types, including the constant-only ones, go through integer_element.
      default: out[i] = float(integer_element(v.data.data(), v.type.dtype, i)); break;
    }
  }
  return out;
}

std::vector<int64_t> constant_ints(const Value& v) {
  require_constant(v);
  int64_t n = v.type.element_count();
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (v.type.dtype) {
      case DType::fp16: out[i] = int64_t(half_to_float(element<uint16_t>(v, i))); break;
      // Float elements convert by truncation toward zero, so 2.7 gives 2 and -2.7 gives -2; bool
      // falls to the default and yields its byte.
      case DType::fp32: out[i] = int64_t(element<float>(v, i)); break;
      case DType::string: throw std::logic_error("string constant '" + v.name + "' is not numeric");
      default: out[i] = integer_element(v.data.data(), v.type.dtype, i); break;
    }
  }
  return out;
}

bool constant_bool(const Value& v) {
  require_constant(v);
  if (v.type.dtype != DType::boolean || v.data.empty()) {
    throw std::logic_error("constant '" + v.name + "' is not a bool");
  }
  // Only the first byte is read, so a bool tensor answers with its first element.
  return v.data[0] != 0;
}

const std::string& constant_string(const Value& v) {
  require_constant(v);
  if (v.type.dtype != DType::string) throw std::logic_error("constant '" + v.name + "' is not a string");
  return v.text;
}

}  // namespace vorn::neural_engine
