/*
 * Reads one blob of a weight file into a constant Value. WeightLoader::file asks the resolver once
 * per path and keeps what it returns. load then checks the 64-byte storage header and
 * bounds-checks the 64-byte metadata record at the given offset. It compares the record's sentinel
 * and type code with the value's dtype and checks the padding and byte count that the value's
 * shape implies. Finally it copies the data, widening sub-byte elements to one byte each with
 * unpack. Every failure goes through fail_at with the reference's location and the path.
 */
#include "platform/neural_engine/frontend/weights.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/neural_engine/frontend/diagnostics.h"

namespace vorn::neural_engine::frontend {
namespace {

constexpr uint64_t kHeaderBytes = 64;    // storage header: count, version, reserved
constexpr uint64_t kMetadataBytes = 64;  // blob metadata record
constexpr uint32_t kStorageVersion = 2;

// Copies sizeof(T) bytes at `at` in host byte order; memcpy avoids a misaligned access, and each
// caller checks the bounds before reading.
template <class T>
T read_le(const foundation::Bytes& bytes, uint64_t at) {
  T x;
  std::memcpy(&x, bytes.data() + at, sizeof(T));
  return x;
}

// The weight-file type code of each dtype (0: never in a weight file).
uint32_t blob_code(DType dtype) {
  switch (dtype) {
    case DType::fp16: return kBlobFloat16;
    case DType::fp32: return kBlobFloat32;
    case DType::uint8: return 3;
    case DType::int8: return 4;
    case DType::int16: return 6;
    case DType::uint16: return 7;
    case DType::int4: return 8;
    case DType::uint1: return 9;
    case DType::uint2: return 10;
    case DType::uint4: return 11;
    case DType::uint3: return 12;
    case DType::uint6: return 13;
    case DType::int32: return kBlobInt32;
    case DType::uint32: return 15;
    default: return 0;
  }
}

// Names a stored type code for the mismatch message. Code 5 has no DType here and is named
// directly. Other codes take the name of the first dtype that blob_code maps to them, and any
// remaining code prints as "code N".
std::string blob_code_name(uint32_t code) {
  if (code == 5) return "bf16";
  for (uint8_t d = 0; d < uint8_t(DType::count); ++d)
    if (blob_code(DType(d)) == code) return dtype_name(DType(d));
  return "code " + std::to_string(code);
}

// Sub-byte elements: a bit stream, element i at bits [i*n, (i+1)*n), least
// significant bit first; int4 sign-extended. Held one element a byte.
std::vector<uint8_t> unpack(const uint8_t* data, int64_t count, int bits, bool is_signed) {
  std::vector<uint8_t> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
      int64_t bit = i * bits + b;
      v |= uint32_t((data[bit / 8] >> (bit % 8)) & 1) << b;
    }
    // Sign extension: for int4 the nibble 1110 gives v = 14, its top bit is set, so v becomes
    // 0xFFFFFFFE and the byte kept is 0xFE, which integer_element reads back as -2.
    if (is_signed && (v >> (bits - 1)) & 1) v |= ~0u << bits;
    out[size_t(i)] = uint8_t(v);
  }
  return out;
}

std::string hex32(uint32_t x) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", x);
  return buffer;
}

}  // namespace

const foundation::Bytes& WeightLoader::file(const std::string& path, SourceLoc loc) {
  auto it = files_.find(path);
  if (it == files_.end()) {
    // An empty resolver is handled like one that finds nothing.
    foundation::Data data = resolver_ ? resolver_(path) : nullptr;
    if (!data) fail_at(loc, path + ": weight file not found");
    it = files_.emplace(path, std::move(data)).first;
  }
  return *it->second;
}

void WeightLoader::load(Value& value, const std::string& path, uint64_t offset, SourceLoc loc) {
  auto fail = [&](const std::string& problem) { fail_at(loc, path + ": " + problem); };
  uint32_t code = blob_code(value.type.dtype);
  if (code == 0) fail(std::string("weights of dtype ") + dtype_name(value.type.dtype) + " are not supported");
  const foundation::Bytes& bytes = file(path, loc);
  uint64_t size = bytes.size();
  if (size < kHeaderBytes) {
    fail("truncated: " + std::to_string(size) + " bytes, shorter than the 64-byte storage header");
  }
  uint32_t version = read_le<uint32_t>(bytes, 4);
  if (version != kStorageVersion) fail("storage version " + std::to_string(version) + ", expected 2");
  if (read_le<uint32_t>(bytes, 0) == 0) fail("storage header counts no blobs");
  if (offset < kHeaderBytes) {
    fail("blob offset " + std::to_string(offset) + " points into the 64-byte storage header");
  }
  // Written as size - offset rather than offset + 64 > size so a huge offset cannot wrap around;
  // size 128 with offset 100 leaves 28 bytes, fewer than 64, and fails.
  if (offset > size || size - offset < kMetadataBytes) {
    fail("truncated: blob metadata at offset " + std::to_string(offset) + " needs 64 bytes, the file has " +
         std::to_string(size));
  }
  uint32_t sentinel = read_le<uint32_t>(bytes, offset);
  if (sentinel != kBlobSentinel) {
    fail("bad blob sentinel " + hex32(sentinel) + " at offset " + std::to_string(offset) + ", expected 0xDEADBEEF");
  }
  uint32_t stored = read_le<uint32_t>(bytes, offset + 4);
  if (stored != code) {
    fail("blob data type " + blob_code_name(stored) + " does not match the declared " + type_text(value.type));
  }
  // Metadata fields read here: sentinel at +0, type code at +4, data byte count at +8, data offset
  // at +16, and for sub-byte types the padding bit count at +24.
  uint64_t data_bytes = read_le<uint64_t>(bytes, offset + 8);
  uint64_t data_offset = read_le<uint64_t>(bytes, offset + 16);
  const int bits = dtype_bits(value.type.dtype);
  const uint64_t count = uint64_t(value.type.element_count());
  // Bytes of the packed bit stream, rounded up: 5 int4 elements take 20 bits, so 3 bytes, and the
  // padding must be (8 - 20 % 8) % 8 = 4 bits; a whole number of bytes needs 0.
  uint64_t expected = (count * uint64_t(bits) + 7) / 8;
  if (bits < 8) {
    uint64_t padding = read_le<uint64_t>(bytes, offset + 24);
    if (padding != (8 - count * uint64_t(bits) % 8) % 8) {
      fail("blob padding of " + std::to_string(padding) + " bits does not fit " + std::to_string(count) +
           " elements of " + std::to_string(bits) + " bits");
    }
  }
  if (data_bytes != expected) {
    fail("blob holds " + std::to_string(data_bytes) + " bytes, " + type_text(value.type) + " needs " +
         std::to_string(expected));
  }
  if (data_offset < kHeaderBytes) {
    fail("blob data offset " + std::to_string(data_offset) + " points into the storage header");
  }
  if (data_offset > size || size - data_offset < data_bytes) {
    fail("truncated: blob data at offset " + std::to_string(data_offset) + " needs " + std::to_string(data_bytes) +
         " bytes, the file has " + std::to_string(size));
  }
  if (bits < 8) {
    // Only int4 is sign-extended; data_bytes equals expected here, so unpack reads no byte past
    // the blob.
    value.data = unpack(bytes.data() + data_offset, int64_t(count), bits, value.type.dtype == DType::int4);
  } else {
    value.data.assign(bytes.begin() + data_offset, bytes.begin() + data_offset + data_bytes);
  }
}

}  // namespace vorn::neural_engine::frontend
