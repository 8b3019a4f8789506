// libFuzzer target for the weight-file reader (Core ML blob storage): any
// file, offset and declared type, of every type a weight file holds, must
// be refused with a CompileError exactly when the format forbids it, and
// otherwise give the file's own values, never read outside the file.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "platform/neural_engine/frontend/weights.h"

using namespace vorn;
using namespace vorn::neural_engine;

namespace {

// The blob storage format written out again: a 64-byte header (blob count,
// then version 2) and, at the blob's offset, a 64-byte record: the sentinel
// 0xDEADBEEF, the data type code, the data's byte size and offset, and for
// sub-byte types the bits of padding after the last element.
struct Format {
  DType dtype;
  uint32_t code;
  unsigned bits;
};
constexpr Format kFormats[] = {
    {DType::fp16, 1, 16},  {DType::fp32, 2, 32},  {DType::uint8, 3, 8}, {DType::int8, 4, 8},
    {DType::int16, 6, 16}, {DType::uint16, 7, 16}, {DType::int4, 8, 4}, {DType::uint1, 9, 1},
    {DType::uint2, 10, 2}, {DType::uint4, 11, 4},  {DType::uint3, 12, 3}, {DType::uint6, 13, 6},
    {DType::int32, 14, 32}, {DType::uint32, 15, 32},
};

template <class T>
T word(const std::vector<uint8_t>& file, uint64_t at) {
  T v;
  std::memcpy(&v, file.data() + at, sizeof v);
  return v;
}

// The values a constant of `type` reads from the blob at `offset`, as the
// engine holds them (sub-byte elements a byte each, int4 sign-extended), or
// nothing when the file must be refused.
std::optional<std::vector<uint8_t>> expected(const std::vector<uint8_t>& file, uint64_t offset, const TensorType& type) {
  const Format* format = nullptr;
  for (const Format& f : kFormats)
    if (f.dtype == type.dtype) format = &f;
  const uint64_t size = file.size();
  if (!format || size < 64 || word<uint32_t>(file, 0) == 0 || word<uint32_t>(file, 4) != 2) return std::nullopt;
  if (offset < 64 || offset > size || size - offset < 64) return std::nullopt;
  if (word<uint32_t>(file, offset) != 0xDEADBEEF || word<uint32_t>(file, offset + 4) != format->code)
    return std::nullopt;
  const uint64_t count = uint64_t(type.element_count()), bits = count * format->bits;
  const uint64_t data_bytes = word<uint64_t>(file, offset + 8), data_offset = word<uint64_t>(file, offset + 16);
  if (format->bits < 8 && word<uint64_t>(file, offset + 24) != (8 - bits % 8) % 8) return std::nullopt;
  if (data_bytes != (bits + 7) / 8 || data_offset < 64 || data_offset > size || size - data_offset < data_bytes)
    return std::nullopt;
  const uint8_t* data = file.data() + data_offset;
  if (format->bits >= 8) return std::vector<uint8_t>(data, data + data_bytes);
  // Element i in bits [i n, (i + 1) n) of the stream, least significant first:
  // a 16-bit window from the byte it starts in holds it whole.
  std::vector<uint8_t> values(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t first = i * format->bits / 8, shift = i * format->bits % 8;
    const unsigned window = data[first] | unsigned(first + 1 < data_bytes ? data[first + 1] : 0) << 8;
    unsigned v = (window >> shift) & ((1u << format->bits) - 1);
    if (type.dtype == DType::int4 && v >= 8) v += 0xF0;  // -8..-1 as a byte
    values[i] = uint8_t(v);
  }
  return values;
}

}  // namespace

// Input: one byte choosing the constant's type, eight bytes of blob offset
// (little-endian), then the file itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  static const TensorType kTypes[] = {
      {DType::fp16, {1, 4, 1, 8}}, {DType::fp32, {16}},        {DType::int32, {2, 3}},
      {DType::fp16, {}},           {DType::fp16, {1, 1, 1, 1}}, {DType::boolean, {4}},
      {DType::fp16, {3, 0}},       {DType::fp32, {int64_t(1) << 31, 4}},
      {DType::int8, {8}},          {DType::uint8, {3}},         {DType::int16, {2, 4}},
      {DType::uint16, {5}},        {DType::uint32, {4}},        {DType::int4, {5}},
      {DType::uint1, {13}},        {DType::uint2, {7}},         {DType::uint3, {6}},
      {DType::uint4, {3}},         {DType::uint6, {5}},
  };
  Value value;
  value.kind = ValueKind::constant;
  value.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  uint64_t offset = 0;
  std::memcpy(&offset, data + 1, 8);
  const std::vector<uint8_t> bytes(data + 9, data + size);
  auto file = std::make_shared<foundation::Bytes>(bytes.begin(), bytes.end());
  WeightResolver resolver = [file](const std::string& path) -> foundation::Data {
    return path == "@model_path/weights/w.bin" ? file : nullptr;
  };
  const std::optional<std::vector<uint8_t>> want = expected(bytes, offset, value.type);
  frontend::WeightLoader loader(resolver);
  try {
    loader.load(value, "@model_path/weights/w.bin", offset, SourceLoc{3, 7});
    fuzz::require(want && value.data == *want);
  } catch (const CompileError& e) {
    fuzz::require(!want && *e.what() != '\0');
  }
  try {
    loader.load(value, "@model_path/weights/missing.bin", 64, SourceLoc{4, 1});
    fuzz::require(false);  // a missing file is always refused
  } catch (const CompileError&) {
  }
  return 0;
}
