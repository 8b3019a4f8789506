#include "platform/neural_engine/ir.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/neural_engine/fp16.h"

namespace vorn::neural_engine {

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::fp16: return "fp16";
    case DType::fp32: return "fp32";
    case DType::int32: return "int32";
    case DType::boolean: return "bool";
    case DType::string: return "string";
  }
  return "?";
}

size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::fp16: return 2;
    case DType::fp32: return 4;
    case DType::int32: return 4;
    case DType::boolean: return 1;
    case DType::string: return 1;
  }
  return 0;
}

int64_t TensorType::element_count() const {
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
  if (v.type.dtype != DType::string &&
      v.data.size() != size_t(v.type.element_count()) * dtype_size(v.type.dtype)) {
    throw std::logic_error("constant '" + v.name + "' has the wrong data size");
  }
}
}  // namespace

std::vector<float> constant_floats(const Value& v) {
  require_constant(v);
  int64_t n = v.type.element_count();
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (v.type.dtype) {
      case DType::fp16: out[i] = half_to_float(element<uint16_t>(v, i)); break;
      case DType::fp32: out[i] = element<float>(v, i); break;
      case DType::int32: out[i] = float(element<int32_t>(v, i)); break;
      case DType::boolean: out[i] = v.data[i] ? 1.0f : 0.0f; break;
      case DType::string: throw std::logic_error("string constant '" + v.name + "' is not numeric");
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
      case DType::int32: out[i] = element<int32_t>(v, i); break;
      case DType::boolean: out[i] = v.data[i]; break;
      case DType::fp16: out[i] = int64_t(half_to_float(element<uint16_t>(v, i))); break;
      case DType::fp32: out[i] = int64_t(element<float>(v, i)); break;
      case DType::string: throw std::logic_error("string constant '" + v.name + "' is not numeric");
    }
  }
  return out;
}

bool constant_bool(const Value& v) {
  require_constant(v);
  if (v.type.dtype != DType::boolean || v.data.empty()) {
    throw std::logic_error("constant '" + v.name + "' is not a bool");
  }
  return v.data[0] != 0;
}

const std::string& constant_string(const Value& v) {
  require_constant(v);
  if (v.type.dtype != DType::string) throw std::logic_error("constant '" + v.name + "' is not a string");
  return v.text;
}

}  // namespace vorn::neural_engine
