// BLOBFILE references: reads a blob of a Core ML weight file into a constant.
#pragma once

#include <map>
#include <string>

#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/ir.h"

namespace vorn::neural_engine::frontend {

// Core ML blob data type codes (MILBlob BlobDataType).
inline constexpr uint32_t kBlobFloat16 = 1;
inline constexpr uint32_t kBlobFloat32 = 2;
inline constexpr uint32_t kBlobInt32 = 14;
inline constexpr uint32_t kBlobSentinel = 0xDEADBEEF;

class WeightLoader {
 public:
  explicit WeightLoader(const WeightResolver& resolver) : resolver_(resolver) {}

  // Fills value.data from the blob whose metadata starts at `offset` in the
  // file `path` (as written in the text). Checks the storage header, the
  // sentinel, the data type against value.type, the size and the bounds;
  // errors read "model.mil:L:C: <path>: <problem>" with the reference's location.
  void load(Value& value, const std::string& path, uint64_t offset, SourceLoc loc);

 private:
  const foundation::Bytes& file(const std::string& path, SourceLoc loc);

  const WeightResolver& resolver_;
  std::map<std::string, foundation::Data> files_;  // each path resolved once
};

}  // namespace vorn::neural_engine::frontend
