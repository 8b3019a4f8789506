/*
 * Converts ONNX TensorProto values to Tensors of doubles and back. decode_tensor first bounds the
 * element count with checked_numel and gets the element width. It then reads either raw bytes,
 * inline or from an external file found through read_external and external_path, one element at a
 * time with decode_raw_element. Otherwise it reads the typed repeated field through take_field and
 * converts 16-bit floats and bools afterwards. encode_tensor writes values into the typed fields
 * in the other direction. The element-type predicates serve both directions and cast_value.
 */
#include "onnx/tensor_data.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {
namespace {

namespace fs = std::filesystem;
using onnx::TensorProto;

// Half precision has 1 sign bit, 5 exponent bits and 10 mantissa bits. Exponent 0 is subnormal,
// mantissa·2^-24, and exponent 31 is infinity or NaN. Any other exponent gives
// (1024+mantissa)·2^(exponent-25). For example, 0x3C00 has exponent 15 and mantissa 0, so
// 1024·2^-10 = 1.0.
double half_bits_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    magnitude = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

// A bfloat16 is the upper half of a float32, so shifting it into the top 16 bits gives the exact
// float. For example, 0x3F80 becomes 0x3F800000, which is 1.0f.
double bfloat16_bits_to_double(uint16_t b) {
  uint32_t bits = uint32_t(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A width of 0 marks types this file cannot decode from bytes, such as string and complex.
// decode_tensor refuses them before any data is read.
size_t element_bytes(int32_t type) {
  switch (type) {
    case TensorProto::UINT8: case TensorProto::INT8: case TensorProto::BOOL: return 1;
    case TensorProto::UINT16: case TensorProto::INT16: case TensorProto::FLOAT16: case TensorProto::BFLOAT16: return 2;
    case TensorProto::FLOAT: case TensorProto::INT32: case TensorProto::UINT32: return 4;
    case TensorProto::INT64: case TensorProto::DOUBLE: case TensorProto::UINT64: return 8;
    default: return 0;
  }
}

// memcpy reads from any alignment in the host's byte order, because raw_data bytes carry no
// alignment guarantee.
template <class T>
T load(const uint8_t* p) {
  T x;
  std::memcpy(&x, p, sizeof(T));
  return x;
}

// Any non-zero bool byte gives 1. int64 and uint64 magnitudes above 2^53 round to the nearest
// double. The default case is not reached from decode_tensor, whose width check refuses the same
// types.
double decode_raw_element(const uint8_t* p, int32_t type) {
  switch (type) {
    case TensorProto::FLOAT: return load<float>(p);
    case TensorProto::DOUBLE: return load<double>(p);
    case TensorProto::UINT8: return load<uint8_t>(p);
    case TensorProto::INT8: return load<int8_t>(p);
    case TensorProto::BOOL: return load<uint8_t>(p) != 0;
    case TensorProto::UINT16: return load<uint16_t>(p);
    case TensorProto::INT16: return load<int16_t>(p);
    case TensorProto::FLOAT16: return half_bits_to_double(load<uint16_t>(p));
    case TensorProto::BFLOAT16: return bfloat16_bits_to_double(load<uint16_t>(p));
    case TensorProto::INT32: return load<int32_t>(p);
    case TensorProto::UINT32: return load<uint32_t>(p);
    case TensorProto::INT64: return double(load<int64_t>(p));
    case TensorProto::UINT64: return double(load<uint64_t>(p));
    default: return 0;
  }
}

// A relative location without ".." whose resolved path (symbolic links
// followed) stays inside the model's folder.
fs::path external_path(const std::string& location, const std::string& folder, const std::string& name) {
  // Every refuse call throws, so the checks that follow run only after the earlier ones pass.
  auto refuse = [&](const std::string& why) {
    throw std::invalid_argument("tensor '" + name + "': external data '" + location + "' " + why);
  };
  if (folder.empty()) refuse("cannot be read: the model was given as bytes, not as a file");
  fs::path rel(location);
  if (location.empty() || rel.is_absolute()) refuse("is not a relative path inside the model's folder");
  // This lexical check rejects ".." before anything is resolved on disk.
  for (const fs::path& part : rel) {
    if (part == "..") refuse("leaves the model's folder");
  }
  std::error_code ec;
  // canonical needs the folder to exist and resolves its symbolic links, so base and full are
  // compared in the same resolved form.
  fs::path base = fs::canonical(folder, ec);
  if (ec) refuse("cannot be read: the model's folder cannot be resolved");
  // weakly_canonical follows links in the existing prefix. A link inside the folder that points
  // outside therefore resolves to an outside path and fails the check below.
  fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) refuse("cannot be resolved");
  // The comparison is by path component, so base must be a whole-component prefix of full. A
  // folder /m does not admit /mx/file.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) refuse("leaves the model's folder");
  return full;
}

// If a key repeats, its later entry wins. A missing location stays empty, and external_path
// refuses it.
std::string read_external(const TensorProto& proto, const std::string& folder, uint64_t wanted) {
  std::string location;
  uint64_t offset = 0;
  int64_t length = -1;
  for (const auto& entry : proto.external_data()) {
    try {
      if (entry.key() == "location") location = entry.value();
      // stoull and stoll throw on text that is not a number. The catch turns that into a message
      // naming the tensor and the key.
      if (entry.key() == "offset") offset = std::stoull(entry.value());
      if (entry.key() == "length") length = std::stoll(entry.value());
    } catch (const std::exception&) {
      throw std::invalid_argument("tensor '" + proto.name() + "': external data " + entry.key() + " '" +
                                  entry.value() + "' is not a number");
    }
  }
  fs::path path = external_path(location, folder, proto.name());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("tensor '" + proto.name() + "': cannot open external data '" + location + "'");
  in.seekg(0, std::ios::end);
  const uint64_t size = uint64_t(in.tellg());
  // take is the declared length, or else the rest of the file after offset. For example, with size
  // 100 and offset 40 and no length, take is 60. A wanted of 48 then passes and 64 fails.
  const uint64_t take = length >= 0 ? uint64_t(length) : (offset <= size ? size - offset : 0);
  // offset > size is tested first so that size - offset cannot wrap around as an unsigned value.
  if (offset > size || size - offset < take || take < wanted) {
    throw std::invalid_argument("tensor '" + proto.name() + "': external data '" + location + "' holds " +
                                std::to_string(offset <= size ? size - offset : 0) + " bytes from offset " +
                                std::to_string(offset) + ", the shape needs " + std::to_string(wanted));
  }
  // Exactly wanted bytes are read, even when the declared length is larger, so the size check in
  // decode_tensor always matches for external data.
  std::string bytes(wanted, '\0');
  in.seekg(std::streamoff(offset));
  in.read(bytes.data(), std::streamsize(wanted));
  if (!in) throw std::invalid_argument("tensor '" + proto.name() + "': reading external data '" + location + "' failed");
  return bytes;
}

template <class Field>
void take_field(const Field& field, std::vector<double>& out, int64_t count, const std::string& name) {
  // The field must hold exactly count values. An extra value throws just as a missing one does.
  if (int64_t(field.size()) != count) {
    throw std::invalid_argument("tensor '" + name + "' holds " + std::to_string(field.size()) +
                                " values, its shape needs " + std::to_string(count));
  }
  out.reserve(size_t(count));
  for (const auto& v : field) out.push_back(double(v));
}

}  // namespace

bool is_float_type(int32_t t) {
  return t == TensorProto::FLOAT || t == TensorProto::FLOAT16 || t == TensorProto::DOUBLE || t == TensorProto::BFLOAT16;
}

bool is_integer_type(int32_t t) {
  return t == TensorProto::UINT8 || t == TensorProto::INT8 || t == TensorProto::UINT16 || t == TensorProto::INT16 ||
         t == TensorProto::INT32 || t == TensorProto::INT64 || t == TensorProto::UINT32 || t == TensorProto::UINT64;
}

bool Tensor::is_float() const { return is_float_type(elem_type); }

const char* elem_type_name(int32_t t) {
  switch (t) {
    case TensorProto::FLOAT: return "float";
    case TensorProto::UINT8: return "uint8";
    case TensorProto::INT8: return "int8";
    case TensorProto::UINT16: return "uint16";
    case TensorProto::INT16: return "int16";
    case TensorProto::INT32: return "int32";
    case TensorProto::INT64: return "int64";
    case TensorProto::STRING: return "string";
    case TensorProto::BOOL: return "bool";
    case TensorProto::FLOAT16: return "float16";
    case TensorProto::DOUBLE: return "double";
    case TensorProto::UINT32: return "uint32";
    case TensorProto::UINT64: return "uint64";
    case TensorProto::COMPLEX64: return "complex64";
    case TensorProto::COMPLEX128: return "complex128";
    case TensorProto::BFLOAT16: return "bfloat16";
    default: return "undefined";
  }
}

// The count is capped at 2^31 in total.
int64_t checked_numel(const std::vector<int64_t>& dims, const std::string& what) {
  constexpr int64_t kLimit = int64_t(1) << 31;
  int64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0) throw std::invalid_argument(what + ": negative dimension " + std::to_string(d));
    // Testing count > kLimit/d before multiplying keeps count*d within kLimit, so the int64 never
    // overflows. For example, [65536, 32768] gives exactly 2^31 and passes. [65536, 32769] fails,
    // because 2^31/32769 is 65534. A zero dimension skips the test and makes the count 0. Empty
    // dims give 1, a scalar.
    if (d != 0 && count > kLimit / d) {
      throw std::invalid_argument(what + ": shape overflows (more than 2^31 elements)");
    }
    count *= d;
  }
  return count;
}

// A NaN cast to bool gives 1, because NaN != 0. A double or 16-bit float value is returned
// unrounded. Integer types truncate toward zero, so -2.7 gives -2.
double cast_value(double v, int32_t t) {
  if (t == TensorProto::BOOL) return v != 0 ? 1 : 0;
  if (t == TensorProto::FLOAT) return double(float(v));
  if (is_float_type(t) || std::isnan(v)) return v;
  return std::trunc(v);
}

Tensor decode_tensor(const TensorProto& proto, const std::string& folder) {
  const std::string& name = proto.name();
  Tensor t;
  t.elem_type = proto.data_type();
  t.dims.assign(proto.dims().begin(), proto.dims().end());
  const int64_t count = checked_numel(t.dims, "tensor '" + name + "'");
  const size_t width = element_bytes(t.elem_type);
  if (width == 0) {
    throw std::invalid_argument("tensor '" + name + "' has element type " + elem_type_name(t.elem_type) +
                                ", which has no MIL type");
  }
  // External location takes priority over any inline raw_data. wanted cannot overflow, since count
  // is at most 2^31 and the width is at most 8.
  if (proto.has_raw_data() || proto.data_location() == TensorProto::EXTERNAL) {
    const uint64_t wanted = uint64_t(count) * width;
    std::string external;
    if (proto.data_location() == TensorProto::EXTERNAL) external = read_external(proto, folder, wanted);
    const std::string& raw = proto.data_location() == TensorProto::EXTERNAL ? external : proto.raw_data();
    if (raw.size() != wanted) {
      throw std::invalid_argument("tensor '" + name + "' holds " + std::to_string(raw.size()) +
                                  " bytes of data, its shape needs " + std::to_string(wanted));
    }
    t.values.resize(size_t(count));
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    for (int64_t i = 0; i < count; ++i) t.values[size_t(i)] = decode_raw_element(p + size_t(i) * width, t.elem_type);
    return t;
  }
  // UINT32 and UINT64 both use uint64_data. Every other accepted type, including int8, uint16,
  // bool, float16 and bfloat16, uses int32_data. The 16-bit float types carry their bit pattern in
  // the low 16 bits, which is decoded after reading.
  switch (t.elem_type) {
    case TensorProto::FLOAT: take_field(proto.float_data(), t.values, count, name); break;
    case TensorProto::DOUBLE: take_field(proto.double_data(), t.values, count, name); break;
    case TensorProto::INT64: take_field(proto.int64_data(), t.values, count, name); break;
    case TensorProto::UINT32: case TensorProto::UINT64: take_field(proto.uint64_data(), t.values, count, name); break;
    default:
      take_field(proto.int32_data(), t.values, count, name);
      if (t.elem_type == TensorProto::FLOAT16) {
        for (double& v : t.values) v = half_bits_to_double(uint16_t(int32_t(v)));
      } else if (t.elem_type == TensorProto::BFLOAT16) {
        for (double& v : t.values) v = bfloat16_bits_to_double(uint16_t(int32_t(v)));
      } else if (t.elem_type == TensorProto::BOOL) {
        for (double& v : t.values) v = v != 0;
      }
  }
  return t;
}

void encode_tensor(const Tensor& t, const std::string& given_name, TensorProto* proto) {
  const std::string name = given_name;  // may be the proto's own name, cleared next
  proto->Clear();
  proto->set_name(name);
  for (int64_t d : t.dims) proto->add_dims(d);
  proto->set_data_type(t.elem_type);
  // Each type goes back into the field that decode_tensor reads for it, so a re-decode finds the
  // values where it expects them.
  if (t.elem_type == TensorProto::DOUBLE) {
    for (double v : t.values) proto->add_double_data(v);
    return;
  }
  if (t.elem_type == TensorProto::FLOAT) {
    for (double v : t.values) proto->add_float_data(float(v));
    return;
  }
  // At this point only float16 and bfloat16 remain, since FLOAT and DOUBLE have returned. Their
  // count of zeros matches the element count, which keeps take_field's size check passing.
  if (t.is_float()) {
    // Shape inference needs only the type of a 16-bit float constant; the
    // importer keeps the values in its own table.
    for (size_t i = 0; i < t.values.size(); ++i) proto->add_int32_data(0);
    return;
  }
  switch (t.elem_type) {
    case TensorProto::INT64:
      for (double v : t.values) {
        // The int64 range ends near ±9.22e18. Values at or beyond ±9.2e18 are clamped before the
        // cast, because converting an out-of-range double to int64 is undefined.
        proto->add_int64_data(v >= 9.2e18 ? std::numeric_limits<int64_t>::max()
                              : v <= -9.2e18 ? std::numeric_limits<int64_t>::min() : int64_t(v));
      }
      break;
    case TensorProto::UINT32: case TensorProto::UINT64:
      for (double v : t.values) proto->add_uint64_data(uint64_t(v));
      break;
    default:
      // Every remaining integer type and bool goes to int32_data, matching the default branch of
      // decode_tensor.
      for (double v : t.values) proto->add_int32_data(int32_t(v));
  }
}

}  // namespace vorn::onnx_import
