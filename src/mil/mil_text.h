// What every generated MIL program shares: the program frame, type strings,
// weight references, and the records in which a program and its weight files
// travel to the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::mil {

struct WeightFile {
  std::string name;            // as written after "@model_path/weights/"
  std::vector<uint8_t> bytes;  // 128-byte header followed by the payload
};

struct MilProgram {
  std::string text;
  std::string weight_file;                // empty when the program has no weights
  std::vector<std::string> weight_files;  // fused programs only
  std::array<int32_t, 4> input_shape{1, 0, 1, 0};
  std::array<int32_t, 4> output_shape{1, 0, 1, 0};
};

// The epsilon of every generated layer norm, single-op and fused alike.
constexpr float kLayerNormEpsilon = 1e-5f;
// The RMS norm's epsilon as its fp16 literal (2^-10, exact in fp16).
constexpr const char* kRmsNormEpsilonLiteral = "9.765625e-4";

// The 199-character program header, ending in "{\n".
extern const char* const kProgramHeader;

// "tensor<fp16, [{N}, {C}, {H}, {S}]>"
std::string activation_type(int64_t n, int64_t c, int64_t h, int64_t s);
// "    func main<ios18>(" + params + ") {\n"; params as "{type} {name}" joined by ", ".
std::string function_head(const std::vector<std::pair<std::string, std::string>>& typed_params);
// "    } -> ({out});\n}\n"
std::string return_lines(const std::string& out);
// "tensor<fp16, [{d0},{d1},{d2},{d3}]>(BLOBFILE(path=string("@model_path/weights/{file}"), offset=uint64({offset})))"
std::string weight_reference(int64_t d0, int64_t d1, int64_t d2, int64_t d3, const std::string& file,
                             uint64_t offset = 64);
// "{type}(BLOBFILE(path=string("@model_path/weights/{file}"), offset=uint64(64)))"
std::string weight_reference(const std::string& type, const std::string& file);

}  // namespace vorn::mil
