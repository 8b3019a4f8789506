#include "platform/neural_engine/frontend/weights.h"

#include <cstdio>
#include <cstring>

#include "platform/neural_engine/frontend/diagnostics.h"

namespace vorn::neural_engine::frontend {
namespace {

constexpr uint64_t kHeaderBytes = 64;    // storage header: count, version, reserved
constexpr uint64_t kMetadataBytes = 64;  // blob metadata record
constexpr uint32_t kStorageVersion = 2;

template <class T>
T read_le(const foundation::Bytes& bytes, uint64_t at) {
  T x;
  std::memcpy(&x, bytes.data() + at, sizeof(T));
  return x;
}

uint32_t blob_code(DType dtype) {
  switch (dtype) {
    case DType::fp16: return kBlobFloat16;
    case DType::fp32: return kBlobFloat32;
    case DType::int32: return kBlobInt32;
    default: return 0;
  }
}

std::string blob_code_name(uint32_t code) {
  switch (code) {
    case 1: return "fp16";
    case 2: return "fp32";
    case 3: return "uint8";
    case 4: return "int8";
    case 5: return "bf16";
    case 6: return "int16";
    case 7: return "uint16";
    case 14: return "int32";
    case 15: return "uint32";
    default: return "code " + std::to_string(code);
  }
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
  uint64_t data_bytes = read_le<uint64_t>(bytes, offset + 8);
  uint64_t data_offset = read_le<uint64_t>(bytes, offset + 16);
  uint64_t expected = uint64_t(value.type.element_count()) * dtype_size(value.type.dtype);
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
  value.data.assign(bytes.begin() + data_offset, bytes.begin() + data_offset + data_bytes);
}

}  // namespace vorn::neural_engine::frontend
