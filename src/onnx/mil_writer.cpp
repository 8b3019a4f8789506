/*
 * Builds MIL program text and its weight-file bytes from op descriptions and constant tensors.
 * Each op, op_as, op_multi or constant call appends one statement to body_, with result names
 * drawn from fresh(), whose taken_ set keeps every identifier distinct. A non-boolean constant of
 * ten or more values becomes a blob record in weights_, and records_ lets equal payloads share one
 * record; smaller constants are written inline. program_text() assembles the header, parameters,
 * body and results only when called, so it reflects every call made before it.
 */
#include "onnx/mil_writer.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/fp16_convert.h"

namespace vorn::onnx_import {
namespace {

constexpr const char* kHeader =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n{\n";
// Compared with the value count: a non-boolean constant of 10 or more values goes to a blob
// record.
constexpr size_t kSmallestBlob = 10;  // smaller constants are written inline
// Written as the first four bytes of each record's 64-byte metadata block.
constexpr uint32_t kBlobSentinel = 0xDEADBEEF;
constexpr double kFp16Largest = 65504.0;
// Values from 65504 up to here still round to the largest finite fp16, so only magnitudes at or
// above this need handling.
constexpr double kFp16Overflow = 65520.0;  // rounds to infinity from here

std::string format_double(double v, int digits) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buffer[40];
  // Nine significant digits are enough to reproduce any float32 exactly.
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
  return buffer;
}

// The value as stored: the float32 lowest/highest (the usual "masked"
// sentinel) saturates to the fp16 range; any other value that would round to
// infinity is refused, naming the constant.
double fp16_storable(double v, const std::string& what) {
  // NaN and infinities skip this check. Example: 70000 throws, while -3.4028235e38 (float lowest)
  // reaches the FLT_MAX test and becomes -65504.
  if (std::isfinite(v) && std::fabs(v) >= kFp16Overflow) {
    if (std::fabs(v) >= double(FLT_MAX)) return v < 0 ? -kFp16Largest : kFp16Largest;
    throw std::invalid_argument("constant '" + what + "' holds " + format_double(v, 9) +
                                ", beyond the fp16 range (65504)");
  }
  return v;
}

int32_t int32_storable(double v, const std::string& what) {
  // The negated form also catches NaN, for which both comparisons are false. In-range values are
  // truncated toward zero, so 2.7 becomes 2.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
    throw std::invalid_argument("constant '" + what + "' holds " + format_double(v, 19) +
                                ", beyond the int32 range");
  }
  return int32_t(v);
}

// Writes in host byte order; the caller must already have sized b to hold at plus the width.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

const char* mil_type_name(MilType type) {
  switch (type) {
    case MilType::fp16: return "fp16";
    case MilType::fp32: return "fp32";
    case MilType::int32: return "int32";
    case MilType::boolean: return "bool";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::string MilWriter::type_text(MilType type, const Dims& dims) {
  std::string s = std::string("tensor<") + mil_type_name(type) + ", [";
  // A rank-0 tensor prints as "tensor<fp16, []>".
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]>";
}

std::string MilWriter::int_literal(int64_t v) { return "int32(" + std::to_string(v) + ")"; }

std::string MilWriter::ints_literal(const std::vector<int64_t>& v) {
  // An empty vector gives "tensor<int32, [0]>([])".
  std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "])";
}

std::string MilWriter::float_literal(MilType type, double v) {
  return std::string(mil_type_name(type)) + "(" + format_double(v, 9) + ")";
}

std::string MilWriter::bool_literal(bool v) { return v ? "bool(true)" : "bool(false)"; }

std::string MilWriter::string_literal(const std::string& s) { return "string(\"" + s + "\")"; }

std::string MilWriter::bools_literal(const std::vector<bool>& v) {
  std::string s = "tensor<bool, [" + std::to_string(v.size()) + "]>([";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::string(v[i] ? "true" : "false");
  return s + "])";
}

std::string MilWriter::fresh(const std::string& hint) {
  std::string base;
  // Example: "conv/1.weight" gives "conv_1_weight", and "0" gives "v_0"; a later request for the
  // same base name yields "conv_1_weight_1".
  for (char c : hint) base += is_identifier_char(c) ? c : '_';
  if (base.empty() || std::isdigit(static_cast<unsigned char>(base[0]))) base = "v_" + base;
  std::string name = base;
  // The suffix keeps counting if base_k was already taken through some other hint.
  for (int k = 1; !taken_.insert(name).second; ++k) name = base + "_" + std::to_string(k);
  return name;
}

std::string MilWriter::op(const std::string& op_name, MilType type, const Dims& dims, const Args& args,
                          const std::string& hint) {
  return op_as(fresh(hint), op_name, type, dims, args);
}

std::string MilWriter::op_as(const std::string& name, const std::string& op_name, MilType type, const Dims& dims,
                             const Args& args) {
  op_multi(op_name, {{type_text(type, dims), name}}, args);
  return name;
}

void MilWriter::op_multi(const std::string& op_name, const std::vector<std::pair<std::string, std::string>>& results,
                         const Args& args) {
  body_ += "        ";
  for (size_t i = 0; i < results.size(); ++i) body_ += (i ? ", " : "") + results[i].first + " " + results[i].second;
  body_ += " = " + op_name + "(";
  for (size_t i = 0; i < args.size(); ++i) body_ += (i ? ", " : "") + args[i].first + " = " + args[i].second;
  // The statement's name attribute is the first result's, so results must hold at least one entry.
  body_ += ")[name = string(\"" + results.front().second + "\")];\n";
}

std::string MilWriter::literal_values(const Tensor& t, MilType type) const {
  std::string s = type_text(type, t.dims) + "(";
  // A rank-0 tensor is written as a bare value; any other rank is written as one flat list,
  // whatever its rank.
  if (!t.dims.empty()) s += "[";
  for (size_t i = 0; i < t.values.size(); ++i) {
    if (i) s += ", ";
    switch (type) {
      case MilType::boolean: s += t.values[i] != 0 ? "true" : "false"; break;
      // An empty name is passed because constant() has already range-checked these values; this
      // call only converts them.
      case MilType::int32: s += std::to_string(int32_storable(t.values[i], "")); break;
      default: s += format_double(t.values[i], 9);
    }
  }
  if (!t.dims.empty()) s += "]";
  return s + ")";
}

namespace {

// The bytes of a blob record's data.
std::vector<uint8_t> payload_of(const Tensor& t, MilType type) {
  const size_t n = t.values.size();
  // Two bytes per value for fp16 and four otherwise. Booleans never reach here, because constant()
  // keeps them inline.
  std::vector<uint8_t> out(n * (type == MilType::fp16 ? 2 : 4));
  if (type == MilType::fp16) {
    // The values are narrowed to float first because the half converter reads float input.
    std::vector<float> floats(t.values.begin(), t.values.end());
    core::float_to_half_n(floats.data(), reinterpret_cast<uint16_t*>(out.data()), n);
  } else if (type == MilType::fp32) {
    for (size_t i = 0; i < n; ++i) {
      const float f = float(t.values[i]);
      std::memcpy(&out[4 * i], &f, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = int32_t(t.values[i]);
      std::memcpy(&out[4 * i], &v, 4);
    }
  }
  return out;
}

}  // namespace

// One record per distinct payload: equal constants (PyTorch exports shared
// parameters under several names) share their record.
std::string MilWriter::blob(const Tensor& t, MilType type) {
  const std::vector<uint8_t> payload = payload_of(t, type);
  // The type code is stored in the record and mixed into the hash key, so equal bytes under
  // different types never share a record.
  const uint32_t code = type == MilType::fp16 ? 1 : type == MilType::fp32 ? 2 : 14;
  const std::string_view view(reinterpret_cast<const char*>(payload.data()), payload.size());
  const size_t key = std::hash<std::string_view>()(view) ^ code;
  size_t meta = 0;
  // Hash collisions are settled by comparing code, size and bytes. meta stays 0 when nothing
  // matches, because records start at offset 64 or later.
  for (auto [it, end] = records_.equal_range(key); it != end && meta == 0; ++it) {
    uint32_t stored;
    std::memcpy(&stored, &weights_[it->second + 4], 4);
    uint64_t size;
    std::memcpy(&size, &weights_[it->second + 8], 8);
    if (stored == code && size == payload.size() &&
        std::memcmp(&weights_[it->second + 64], payload.data(), payload.size()) == 0) {
      meta = it->second;
    }
  }
  if (meta == 0) {
    // The first record reserves a 64-byte file header: a record count at offset 0 and the value 2
    // at offset 4.
    if (weights_.empty()) weights_.assign(64, 0);
    // Metadata blocks start on 64-byte boundaries. Example: with only the header, meta is 64 and
    // data is 128; a 20-byte payload then ends at 148, so the next meta is 192.
    meta = (weights_.size() + 63) / 64 * 64;
    const size_t data = meta + 64;
    weights_.resize(data + payload.size(), 0);
    uint32_t count;
    std::memcpy(&count, weights_.data(), 4);
    put_u32(weights_, 0, count + 1);
    put_u32(weights_, 4, 2);
    put_u32(weights_, meta, kBlobSentinel);
    put_u32(weights_, meta + 4, code);
    put_u64(weights_, meta + 8, payload.size());
    // The data offset counts from the start of the file.
    put_u64(weights_, meta + 16, data);
    if (!payload.empty()) std::memcpy(&weights_[data], payload.data(), payload.size());
    records_.emplace(key, meta);
  }
  // The BLOBFILE offset points at the record's metadata block, not at its data.
  return type_text(type, t.dims) + "(BLOBFILE(path = string(\"@model_path/weights/" + kWeightFileName +
         "\"), offset = uint64(" + std::to_string(meta) + ")))";
}

std::string MilWriter::constant(const Tensor& given, MilType type, const std::string& hint) {
  Tensor t = given;
  for (double& v : t.values) {
    // Saturation and int32 truncation happen before the inline-or-blob choice, so both forms store
    // the adjusted values. The hint names the constant in any error. fp32 values are not
    // range-checked.
    if (type == MilType::fp16) v = fp16_storable(v, hint);
    if (type == MilType::int32) v = int32_storable(v, hint);
  }
  // Booleans are always written inline, whatever their count.
  const bool in_blob = type != MilType::boolean && t.values.size() >= kSmallestBlob;
  const std::string name = fresh(hint);
  const std::string value = in_blob ? blob(t, type) : literal_values(t, type);
  body_ += "        " + type_text(type, t.dims) + " " + name + " = const()[name = string(\"" + name +
           "\"), val = " + value + "];\n";
  return name;
}

void MilWriter::add_parameter(const std::string& name, MilType type, const Dims& dims) {
  parameters_.push_back(type_text(type, dims) + " " + name);
}

std::string MilWriter::program_text() const {
  std::string s = kHeader;
  // The function is always declared for the ios18 target.
  s += "    func main<ios18>(";
  for (size_t i = 0; i < parameters_.size(); ++i) s += (i ? ", " : "") + parameters_[i];
  s += ") {\n" + body_ + "    } -> (";
  for (size_t i = 0; i < results_.size(); ++i) s += (i ? ", " : "") + results_[i];
  return s + ");\n}\n";
}

}  // namespace vorn::onnx_import
