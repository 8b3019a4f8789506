// The compiled-model bundle: exact file contents for a 512 -> 256 projection
// over 16 positions, the weights order, fp16 to fp32 conversion and the
// directory's safety.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graph/espresso_bundle.h"

namespace libvorn::graph {
namespace {

namespace fs = std::filesystem;

// Checks the compiled-model bundle that build_espresso_model and write_bundle produce. The
// bundle's eight directory entries and every file's bytes are compared exactly, including a
// weights file made of a 64-byte header followed by the fp32 weights in their given order. Other
// tests check that write_bundle refuses a path that already exists, whether as a directory or as a
// symlink, and writes nothing into it. They also check the JSON fragment from inner_product_layer
// and check fp16_bits_to_fp32_bits against named cases and against the F16C hardware conversion.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Goes through read_file, so a file that cannot be opened reads as an empty string and the
// equality checks fail rather than crash.
std::string read_text(const fs::path& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// Each test gets its own fresh directory from mkdtemp, and TearDown removes all of it. path_ lies
// inside that directory but is not created, so write_bundle has to create it.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // array and not a string literal.
    char templ[] = "/tmp/vorn_bundle_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    path_ = root_ / "b.mlmodelc";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, path_;
};

TEST_F(BundleTest, FilesOfA512To256ProjectionAreExact) {
  std::vector<float> weights(512 * 256);
  // The values are multiples of 1/64 from -0.75 (i = 0) to 0.75 (i = 96), which fp32 holds
  // exactly. The period 97 does not divide 512 (512 mod 97 = 27), so the rows differ and any
  // reordering of the weights changes the bytes.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = float(int(i % 97) - 48) / 64.0f;
  // The shape file below shows the sizes in use: 512 input channels, 256 output channels and 16
  // positions.
  ASSERT_TRUE(write_bundle(build_espresso_model(512, 256, 16, weights), path_.string()));

  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(path_)) entries.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"analytics", "coremldata.bin", "metadata.json", "model",
                                               "model.espresso.net", "model.espresso.shape",
                                               "model.espresso.weights", "neural_network_optionals"}));
  for (const char* sub : {"model", "analytics", "neural_network_optionals"}) {
    EXPECT_TRUE(fs::is_directory(path_ / sub));
    // Each of the three subdirectories holds a 64-byte all-zero coremldata.bin.
    EXPECT_EQ(read_file(path_ / sub / "coremldata.bin"), std::vector<uint8_t>(64, 0)) << sub;
  }
  EXPECT_EQ(read_text(path_ / "model.espresso.net"),
            "{\"storage\":\"model.espresso.weights\",\"analyses\":{},\"properties\":{},\"format_version\":200,"
            "\"metadata_in_weights\":[],\"layers\":[{\"type\":\"inner_product\",\"name\":\"fc\",\"debug_info\":"
            "\"fc\",\"bottom\":\"input\",\"top\":\"output\",\"nB\":512,\"nC\":256,\"has_biases\":0,"
            "\"blob_weights\":1,\"has_relu\":0,\"has_tanh\":0,\"has_prelu\":0,\"weights\":{},\"attributes\":"
            "{\"is_output\":1}}]}");
  EXPECT_EQ(read_text(path_ / "model.espresso.shape"),
            "{\"layer_shapes\":{\"input\":{\"n\":1,\"h\":1,\"w\":16,\"k\":512},\"output\":{\"n\":1,\"h\":1,"
            "\"w\":16,\"k\":256}}}");
  EXPECT_EQ(read_text(path_ / "metadata.json"),
            "{\"specificationVersion\":4,\"isUpdatable\":false,\"modelType\":{\"name\":"
            "\"MLModelType_neuralNetwork\"},\"computePrecision\":\"Float16\",\"inputSchema\":[{\"name\":\"input\","
            "\"type\":\"MultiArray\",\"shape\":[512,1,16],\"dataType\":\"Float16\"}],\"outputSchema\":[{\"name\":"
            "\"output\",\"type\":\"MultiArray\",\"shape\":[256,1,16],\"dataType\":\"Float16\"}]}");
  EXPECT_EQ(read_file(path_ / "coremldata.bin"), (std::vector<uint8_t>{0x08, 0x04}));

  // The expected weights file is a 64-byte header that is zero except at bytes 0, 16, 24 and 32.
  // At byte 32 the payload length is copied in host byte order. The header is followed by each
  // weight's raw fp32 bytes in vector order.
  std::vector<uint8_t> expected(64, 0);
  expected[0] = 2;
  expected[16] = 24;
  expected[24] = 1;
  const uint32_t length = 512 * 256 * 4;  // 0x00080000
  std::memcpy(&expected[32], &length, 4);
  for (float w : weights) {
    uint8_t bytes[4];
    std::memcpy(bytes, &w, 4);
    expected.insert(expected.end(), bytes, bytes + 4);
  }
  // Compares with == inside EXPECT_TRUE, so a mismatch does not print both 524352-byte vectors (64
  // + 524288).
  EXPECT_TRUE(read_file(path_ / "model.espresso.weights") == expected);
}

TEST_F(BundleTest, AModelWithoutWeightsWritesEightZeroBytes) {
  // With no weights the file is 8 zero bytes, not the 64-byte header.
  ASSERT_TRUE(write_bundle(build_espresso_model(2, 3, 1, {}), path_.string()));
  EXPECT_EQ(read_file(path_ / "model.espresso.weights"), std::vector<uint8_t>(8, 0));
}

TEST_F(BundleTest, RefusesAnExistingDirectoryOrALinkInItsPlace) {
  fs::create_directory(path_);
  // An already existing directory is refused, and the empty check shows nothing was written into
  // it.
  EXPECT_FALSE(write_bundle(build_espresso_model(2, 3, 1, {}), path_.string()));
  EXPECT_TRUE(fs::is_empty(path_));

  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path link = root_ / "link.mlmodelc";
  // The link points at a real, empty directory. The refusal must leave that target untouched, so
  // it is not followed.
  fs::create_directory_symlink(elsewhere, link);
  EXPECT_FALSE(write_bundle(build_espresso_model(2, 3, 1, {}), link.string()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(InnerProductLayer, BiasesAndOutputAttributeAreOptionalPieces) {
  // With biases on, the fragment gains "blob_biases" after "blob_weights". Unlike the layer in
  // model.espresso.net, it has no "attributes" key.
  EXPECT_EQ(inner_product_layer("l", "a", "b", 4, 5, true, 1, true, false),
            "{\"type\":\"inner_product\",\"name\":\"l\",\"debug_info\":\"l\",\"bottom\":\"a\",\"top\":\"b\","
            "\"nB\":4,\"nC\":5,\"has_biases\":1,\"blob_weights\":1,\"blob_biases\":1,\"has_relu\":1,\"has_tanh\":0,"
            "\"has_prelu\":0,\"weights\":{}}");
}

TEST(Fp16ToFp32, ExactForEveryClassOfValue) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0x0001, 0x33800000},  // smallest subnormal, 2^-24
      {0x03FF, 0x387FC000},  // largest subnormal
      {0x7C00, 0x7F800000},  // infinity
      {0xFC00, 0xFF800000},
      {0x8000, 0x80000000},  // negative zero
      {0x0000, 0x00000000},
      {0x3C00, 0x3F800000},  // 1
      {0x7BFF, 0x477FE000},  // 65504
      {0x7C01, 0x7F802000},  // signalling NaN keeps its payload
      {0xFE00, 0xFFC00000},
  };
  // The half that fails is streamed in hex with the failure.
  for (const auto& [half, bits] : cases) EXPECT_EQ(fp16_bits_to_fp32_bits(half), bits) << std::hex << half;
  // Every finite value agrees with the hardware conversion.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // Skips halves whose exponent bits are all ones, that is infinities and NaNs. Those are
    // checked only by the table above.
    if ((h & 0x7C00) == 0x7C00) continue;
    // _cvtsh_ss is the F16C instruction, so this loop needs a processor that has it.
    const float f = _cvtsh_ss(uint16_t(h));
    uint32_t expected;
    std::memcpy(&expected, &f, 4);
    ASSERT_EQ(fp16_bits_to_fp32_bits(uint16_t(h)), expected) << std::hex << h;
  }
}

}  // namespace
}  // namespace libvorn::graph
