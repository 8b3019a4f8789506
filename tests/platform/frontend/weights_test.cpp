// BLOBFILE references: the blob's bytes become the constant's data, and
// every layout fault is a compile error naming the file and the reference.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

// The BLOBFILE reference of line 4 starts at column 79.
std::string weight_program(const std::string& type, const std::string& file, uint64_t offset = 64) {
  return "program(1.3)\n{\n    func main<ios18>(" + type + " x) {\n        " + type + " w = const()[name=string(\"w\"), val=" +
         type + "(BLOBFILE(path=string(\"@model_path/weights/" + file + "\"), offset=uint64(" +
         std::to_string(offset) + ")))];\n        " + type + " y = add(x=x, y=w)[name=string(\"y\")];\n    } -> (y);\n}\n";
}

const std::string kFp16x4 = "tensor<fp16, [4]>";

TEST(FrontendWeights, BlobBytesBecomeConstantData) {
  // The floats expected on the last line are how these four halves read; the constant's data must
  // keep their bytes unchanged.
  std::vector<uint16_t> halves = {0x3C00, 0xC000, 0x0001, 0x7BFF};
  Program p = check_program(weight_program(kFp16x4, "w.bin"), resolver({{"w.bin", blob_file(fp16_payload(halves))}}));
  // Value 0 is the parameter x, so the first const is value 1.
  const Value& w = p.values.at(1);
  ASSERT_EQ(w.name, "w");
  EXPECT_EQ(w.kind, ValueKind::constant);
  EXPECT_EQ(w.data, fp16_payload(halves));
  EXPECT_EQ(constant_floats(w), (std::vector<float>{1.0f, -2.0f, 0x1p-24f, 65504.0f}));
}

TEST(FrontendWeights, Fp32AndInt32BlobsAndSecondBlobOffset) {
  // Two blobs in one file: fp32[2] at 64 (data 128..136), int32[2] at 192 (data 256..264).
  std::vector<uint8_t> file = blob_file(std::vector<uint8_t>(8, 0), {2, 2, 0xDEADBEEF, 2, 0, 128});
  // 264 is the end of the second blob's data, 256 + 8.
  file.resize(264, 0);
  uint32_t meta[2] = {0xDEADBEEF, 14};
  uint64_t size_and_offset[2] = {8, 256};
  // The second blob's metadata at 192 holds the sentinel and data type as two 32-bit words, then
  // the 64-bit size and data offset from 200.
  std::memcpy(&file[192], meta, 8);
  std::memcpy(&file[200], size_and_offset, 16);
  int32_t ints[2] = {-7, 1 << 30};
  std::memcpy(&file[256], ints, 8);
  float floats[2] = {0.1f, -3.5f};
  // The first blob's data goes at 128, the offset its metadata names.
  std::memcpy(&file[128], floats, 8);
  std::string text =
      "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n"
      "        tensor<fp32, [2]> a = const()[val=tensor<fp32, [2]>(BLOBFILE(path=string(\"@model_path/weights/m.bin\"), offset=uint64(64)))];\n"
      "        tensor<int32, [2]> b = const()[val=tensor<int32, [2]>(BLOBFILE(path=string(\"@model_path/weights/m.bin\"), offset=uint64(192)))];\n"
      "        tensor<fp32, [2]> y = add(x=x, y=a)[name=string(\"y\")];\n    } -> (y);\n}\n";
  Program p = check_program(text, resolver({{"m.bin", file}}));
  EXPECT_EQ(constant_floats(p.values.at(1)), (std::vector<float>{0.1f, -3.5f}));
  EXPECT_EQ(constant_ints(p.values.at(2)), (std::vector<int64_t>{-7, 1 << 30}));
}

struct BadBlob {
  const char* name;
  std::vector<uint8_t> file;  // empty: the file is missing
  uint64_t offset;
  std::string problem;  // the text after "model.mil:4:79: @model_path/weights/w.bin: "
};

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// kGood is 136 bytes: the 64-byte storage header, 64 bytes of blob metadata at 64 and 8 data bytes
// at 128, as the error texts below count.
const std::vector<uint8_t> kGood = blob_file(std::vector<uint8_t>(8, 0));

// Each case breaks one layout rule. Offset 128 fails because metadata there needs bytes 128 to 192
// of a 136-byte file. The last case's data offset, 2^64 - 5, plus its 8 bytes would wrap past zero
// in 64-bit arithmetic, yet it must still be reported as truncated.
const BadBlob kBadBlobs[] = {
    {"missing_file", {}, 64, "weight file not found"},
    {"shorter_than_header", truncated(kGood, 40), 64,
     "truncated: 40 bytes, shorter than the 64-byte storage header"},
    {"storage_version", blob_file(std::vector<uint8_t>(8, 0), {1, 1}), 64, "storage version 1, expected 2"},
    {"no_blobs", blob_file(std::vector<uint8_t>(8, 0), {0}), 64, "storage header counts no blobs"},
    {"offset_in_header", kGood, 32, "blob offset 32 points into the 64-byte storage header"},
    {"metadata_beyond_end", kGood, 128, "truncated: blob metadata at offset 128 needs 64 bytes, the file has 136"},
    {"truncated_data", truncated(kGood, 130), 64, "truncated: blob data at offset 128 needs 8 bytes, the file has 130"},
    {"bad_sentinel", blob_file(std::vector<uint8_t>(8, 0), {1, 2, 0xDEADBEEE}), 64,
     "bad blob sentinel 0xDEADBEEE at offset 64, expected 0xDEADBEEF"},
    {"data_type", blob_file(std::vector<uint8_t>(8, 0), {1, 2, 0xDEADBEEF, 2}), 64,
     "blob data type fp32 does not match the declared tensor<fp16, [4]>"},
    {"size_field", blob_file(std::vector<uint8_t>(8, 0), {1, 2, 0xDEADBEEF, 1, 6}), 64,
     "blob holds 6 bytes, tensor<fp16, [4]> needs 8"},
    {"data_offset_in_header", blob_file(std::vector<uint8_t>(8, 0), {1, 2, 0xDEADBEEF, 1, 0, 8}), 64,
     "blob data offset 8 points into the storage header"},
    {"data_offset_huge", blob_file(std::vector<uint8_t>(8, 0), {1, 2, 0xDEADBEEF, 1, 0, ~uint64_t(0) - 4}), 64,
     "truncated: blob data at offset 18446744073709551611 needs 8 bytes, the file has 136"},
};

class FrontendBlobBounds : public ::testing::TestWithParam<BadBlob> {};

TEST_P(FrontendBlobBounds, ErrorNamesFileAndReference) {
  const BadBlob& c = GetParam();
  std::map<std::string, std::vector<uint8_t>> files;
  // An empty file field leaves w.bin out of the map, so the resolver has nothing under that name.
  if (!c.file.empty()) files["w.bin"] = c.file;
  // Every case uses kFp16x4, so the location is always 4:79, the BLOBFILE reference.
  EXPECT_EQ(compile_error(weight_program(kFp16x4, "w.bin", c.offset), resolver(files)),
            "model.mil:4:79: @model_path/weights/w.bin: " + c.problem);
}

INSTANTIATE_TEST_SUITE_P(Frontend, FrontendBlobBounds, ::testing::ValuesIn(kBadBlobs),
                         [](const ::testing::TestParamInfo<BadBlob>& info) { return std::string(info.param.name); });

// With no resolver at all, the reference fails the same way as when the resolver lacks the file.
TEST(FrontendWeights, NoResolverMeansMissingFile) {
  EXPECT_EQ(compile_error(weight_program(kFp16x4, "w.bin")),
            "model.mil:4:79: @model_path/weights/w.bin: weight file not found");
}

}  // namespace
}  // namespace vorn::neural_engine::test
