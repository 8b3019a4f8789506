// libFuzzer target for the weight-file reader (Core ML blob storage): any
// file, offset and declared type must give exactly the declared bytes or a
// CompileError, never a read outside the file.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/neural_engine/frontend/weights.h"

using namespace vorn;
using namespace vorn::neural_engine;

// Input: one byte choosing the constant's type, eight bytes of blob offset
// (little-endian), then the file itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  static const TensorType kTypes[] = {
      {DType::fp16, {1, 4, 1, 8}}, {DType::fp32, {16}}, {DType::int32, {2, 3}},
      {DType::fp16, {}},           {DType::fp16, {1, 1, 1, 1}}, {DType::boolean, {4}},
      {DType::fp16, {3, 0}},       {DType::fp32, {int64_t(1) << 31, 4}},
  };
  Value value;
  value.kind = ValueKind::constant;
  value.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  uint64_t offset = 0;
  std::memcpy(&offset, data + 1, 8);
  auto file = std::make_shared<foundation::Bytes>(data + 9, data + size);
  WeightResolver resolver = [file](const std::string& path) -> foundation::Data {
    return path == "@model_path/weights/w.bin" ? file : nullptr;
  };
  frontend::WeightLoader loader(resolver);
  try {
    loader.load(value, "@model_path/weights/w.bin", offset, SourceLoc{3, 7});
    fuzz::require(value.data.size() == uint64_t(value.type.element_count()) * dtype_size(value.type.dtype));
  } catch (const CompileError&) {
  }
  try {
    loader.load(value, "@model_path/weights/missing.bin", 64, SourceLoc{4, 1});
    fuzz::require(false);  // a missing file is always refused
  } catch (const CompileError&) {
  }
  return 0;
}
