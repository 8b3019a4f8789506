// Helpers for the front-end tests: program frames in the generators' exact
// form, Core ML weight files, a map-backed weight resolver and error checks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/neural_engine/frontend/frontend.h"

namespace vorn::neural_engine::test {

// The 199-character header every generated program starts with.
inline const std::string kHeader =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n{\n";

// Header, "    func main<ios18>(" params ") {\n", body, return line and "}\n".
inline std::string program(const std::string& params, const std::string& body, const std::string& out) {
  return kHeader + "    func main<ios18>(" + params + ") {\n" + body + "    } -> (" + out + ");\n}\n";
}

inline std::string activation(int c, int s) {
  return "tensor<fp16, [1, " + std::to_string(c) + ", 1, " + std::to_string(s) + "]>";
}

// One blob in the Core ML storage format: 64-byte header, 64-byte metadata, payload.
struct BlobSpec {
  uint32_t count = 1;
  uint32_t version = 2;
  uint32_t sentinel = 0xDEADBEEF;
  uint32_t dtype_code = 1;
  uint64_t size_field = 0;     // 0: the payload length
  uint64_t data_offset = 128;
};

inline std::vector<uint8_t> blob_file(const std::vector<uint8_t>& payload, BlobSpec layout = {}) {
  std::vector<uint8_t> bytes(128 + payload.size(), 0);
  uint64_t size = layout.size_field ? layout.size_field : payload.size();
  std::memcpy(&bytes[0], &layout.count, 4);
  std::memcpy(&bytes[4], &layout.version, 4);
  std::memcpy(&bytes[64], &layout.sentinel, 4);
  std::memcpy(&bytes[68], &layout.dtype_code, 4);
  std::memcpy(&bytes[72], &size, 8);
  std::memcpy(&bytes[80], &layout.data_offset, 8);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 128);
  return bytes;
}

inline std::vector<uint8_t> fp16_payload(const std::vector<uint16_t>& halves) {
  std::vector<uint8_t> bytes(halves.size() * 2);
  std::memcpy(bytes.data(), halves.data(), bytes.size());
  return bytes;
}

// Resolves "@model_path/weights/<name>" against a map of file names to bytes.
inline WeightResolver resolver(std::map<std::string, std::vector<uint8_t>> files) {
  auto shared = std::make_shared<std::map<std::string, std::vector<uint8_t>>>(std::move(files));
  return [shared](const std::string& path) -> foundation::Data {
    const std::string prefix = "@model_path/weights/";
    if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
    auto it = shared->find(path.substr(prefix.size()));
    if (it == shared->end()) return nullptr;
    return std::make_shared<const foundation::Bytes>(it->second);
  };
}

// The message of the CompileError that checking `text` throws, or "" when it succeeds.
inline std::string compile_error(const std::string& text, const WeightResolver& weights = {}) {
  try {
    check_program(text, weights);
  } catch (const CompileError& e) {
    return e.what();
  }
  return "";
}

inline const Value& output_value(const Program& p, size_t index = 0) {
  return p.values.at(size_t(p.outputs.at(index)));
}

inline const Operation* find_operation(const Program& p, const std::string& output) {
  for (const Operation& op : p.operations) {
    if (p.values[size_t(op.output)].name == output) return &op;
  }
  return nullptr;
}

}  // namespace vorn::neural_engine::test
