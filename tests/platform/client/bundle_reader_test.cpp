// Reading compiled-model bundles written by hand: what the engine accepts,
// the message for each thing it refuses, and a two-layer network's numbers.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/neural_engine/espresso/network.h"

namespace vorn::neural_engine::espresso {
namespace {

namespace fs = std::filesystem;

// Builds one inner_product layer as JSON text with has_biases 0 and blob_weights 1; `extra` is
// pasted just before the closing brace, so it has to start with a comma, as ",\"has_relu\":1"
// does.
std::string layer(const std::string& name, const std::string& bottom, const std::string& top, int nb, int nc,
                  const std::string& extra = "") {
  return "{\"type\":\"inner_product\",\"name\":\"" + name + "\",\"bottom\":\"" + bottom + "\",\"top\":\"" + top +
         "\",\"nB\":" + std::to_string(nb) + ",\"nC\":" + std::to_string(nc) +
         ",\"has_biases\":0,\"blob_weights\":1" + extra + "}";
}

// Builds a weights file: 64 zeroed header bytes with four 32-bit values written in host byte order
// at byte offsets 0, 16, 24 and 32, followed by the raw floats.
std::string weights_file(const std::vector<float>& values) {
  std::string bytes(64, '\0');
  // Each pair is {byte offset, value}; the last value is the payload size in bytes, 80 for the
  // twenty weights of the two-layer network.
  const uint32_t fields[4][2] = {{0, 2}, {16, 24}, {24, 1}, {32, uint32_t(values.size() * 4)}};
  for (const auto& f : fields) std::memcpy(&bytes[f[0]], &f[1], 4);
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  return bytes;
}

// The files of a bundle: a -> (fc1, relu) -> b -> fc2 -> c, with 3, 4 and 2 channels.
std::map<std::string, std::string> two_layer_files(const std::vector<float>& weights) {
  // metadata.json names 'a' as input and 'c' as output, which read_bundle checks against the
  // network's first bottom and last top, as the 'x' refusal case shows.
  return {
      {"model.espresso.net", "{\"storage\":\"model.espresso.weights\",\"layers\":[" +
                                 layer("fc1", "a", "b", 3, 4, ",\"has_relu\":1") + "," + layer("fc2", "b", "c", 4, 2) +
                                 "]}"},
      {"model.espresso.shape",
       "{\"layer_shapes\":{\"a\":{\"n\":1,\"h\":1,\"w\":1,\"k\":3},\"b\":{\"n\":1,\"h\":1,\"w\":1,\"k\":4},"
       "\"c\":{\"n\":1,\"h\":1,\"w\":1,\"k\":2}}}"},
      {"model.espresso.weights", weights_file(weights)},
      {"metadata.json", "{\"inputSchema\":[{\"name\":\"a\"}],\"outputSchema\":[{\"name\":\"c\"}]}"},
  };
}

class BundleReader : public ::testing::Test {
 protected:
  // Each test gets a directory named after itself, cleared first so files left by an earlier run
  // cannot change what read_bundle sees.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("bundle_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::map<std::string, std::string>& files) {
    // Binary mode writes the weights bytes unchanged; each stream is a temporary, so its file is
    // flushed and closed before read_bundle runs.
    for (const auto& [name, text] : files) std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The message read_bundle throws, or "" when it accepts the bundle.
  std::string refusal() {
    try {
      // Only BundleError is caught; any other exception escapes and fails the test.
      read_bundle(dir_.string());
    } catch (const BundleError& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
};

// Twenty weights: twelve for fc1 (4 outputs by 3 inputs), then eight for fc2 (2 by 4); i % 7 - 3
// cycles through -3..3, so w[0] = -0.75, w[3] = 0, w[6] = 0.75, w[7] = -0.75 again, all exact in
// fp16.
const std::vector<float> kWeights = [] {
  std::vector<float> w(3 * 4 + 4 * 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 7) - 3) * 0.25f;
  return w;
}();

TEST_F(BundleReader, RefusalsNameTheFileAndTheProblem) {
  struct Case {
    const char* file;
    std::string text;
    const char* message;
  };
  // In the limit case, three planes of 2^20 by 2^20 fp16 values need 3 * 2^41 = 6597069766656
  // bytes; the 5-value weights file fails on fc1, which alone needs 12, and the 21-value one holds
  // one more than the 20 both layers use.
  const Case cases[] = {
      {"model.espresso.net", "[1,2]", "model.espresso.net: not a JSON object"},
      {"model.espresso.net", "{\"storage\":\"model.espresso.weights\",\"layers\":[]}",
       "model.espresso.net: 'layers' is missing or empty"},
      {"model.espresso.net",
       "{\"storage\":\"model.espresso.weights\",\"layers\":[{\"type\":\"convolution\",\"name\":\"k\"}]}",
       "model.espresso.net: layer 0 ('k'): unsupported layer type 'convolution'"},
      {"model.espresso.net", "{\"storage\":\"model.espresso.weights\",\"layers\":[" + layer("fc1", "a", "b", 5, 4) + "]}",
       "model.espresso.net: layer 0 ('fc1'): nB 5 does not match blob 'a' (k 3)"},
      {"model.espresso.net",
       "{\"storage\":\"model.espresso.weights\",\"layers\":[" + layer("fc1", "a", "b", 3, 4, ",\"has_tanh\":1") + "]}",
       "model.espresso.net: layer 0 ('fc1'): 'has_tanh' is not supported"},
      {"model.espresso.net",
       "{\"storage\":\"model.espresso.weights\",\"layers\":[" + layer("fc1", "a", "b", 3, 4) + "," +
           layer("fc2", "a", "c", 3, 2) + "]}",
       "model.espresso.net: layer 1 ('fc2') reads 'a', not the previous layer's output 'b'"},
      {"model.espresso.net", "{\"storage\":\"../w\",\"layers\":[" + layer("fc1", "a", "b", 3, 4) + "]}",
       "model.espresso.net: storage '../w' is not a file name"},
      {"model.espresso.shape", "{\"layer_shapes\":{\"a\":{\"k\":0}}}",
       "model.espresso.shape: blob 'a': dimension 0 out of range"},
      // 2^20 in every dimension: the plane bytes overflow 64 bits (they once wrapped to 0).
      {"model.espresso.shape",
       "{\"layer_shapes\":{\"a\":{\"n\":1048576,\"h\":1048576,\"w\":1048576,\"k\":1048576}}}",
       "model.espresso.shape: blob 'a': its planes need more than 2^64 bytes"},
      {"model.espresso.shape", "{\"layer_shapes\":{\"a\":{\"h\":1048576,\"w\":1048576,\"k\":3}}}",
       "model.espresso.shape: blob 'a': planes: 6597069766656 bytes, above the limit of 17179869184 bytes set by "
       "VORN_MAX_ARENA_BYTES"},
      {"model.espresso.weights", weights_file(std::vector<float>(5)),
       "model.espresso.weights: holds 5 values, too few for layer 'fc1'"},
      {"model.espresso.weights", weights_file(std::vector<float>(21)),
       "model.espresso.weights: holds 21 values, the layers use 20"},
      {"model.espresso.weights", std::string(64, '\0'), "model.espresso.weights: unknown header"},
      {"metadata.json", "{\"inputSchema\":[{\"name\":\"x\"}],\"outputSchema\":[{\"name\":\"c\"}]}",
       "metadata.json: inputSchema names 'x' but the network uses 'a'"},
  };
  for (const Case& c : cases) {
    // Each case starts from the valid two-layer bundle and replaces exactly one file, so the
    // expected message comes from that file alone.
    auto files = two_layer_files(kWeights);
    files[c.file] = c.text;
    // The directory is rebuilt for every case so no file from the previous case survives into the
    // next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(files);
    // On a mismatch the stream names the replaced file and its text, telling which case failed.
    EXPECT_EQ(refusal(), c.message) << c.file << ": " << c.text;
  }
  // The directory still holds the last case's files, whose metadata names 'x'; the expected
  // message shows that a missing shape file is reported ahead of that mismatch.
  fs::remove(dir_ / "model.espresso.shape");
  EXPECT_EQ(refusal(), "model.espresso.shape: cannot open file");
}

TEST(PlaneLayout, SizesThatOverflowAreRefused) {
  // Order n, h, w, k: 2^80 values in all, more than 64 bits can count.
  const BlobShape huge{1 << 20, 1 << 20, 1 << 20, 1 << 20};
  PlaneLayout layout;
  // The checked form reports the overflow by returning false, while plane_layout throws
  // BundleError for the same shape.
  EXPECT_FALSE(checked_plane_layout(huge, &layout));
  EXPECT_THROW(plane_layout(huge), BundleError);
  ASSERT_TRUE(checked_plane_layout({2, 3, 5, 7}, &layout));  // 15 values: 30 bytes, rounded to 64
  EXPECT_EQ(layout.plane_stride, 64u);
  // One plane per channel: the batch stride is k planes, 7 * 64 = 448, and the total is n batches
  // of that, 2 * 448 = 896.
  EXPECT_EQ(layout.batch_stride, 7u * 64);
  EXPECT_EQ(layout.bytes, 2u * 7 * 64);
}

// fc1 with ReLU, its result rounded to fp16, then fc2; every plane 64 bytes.
TEST_F(BundleReader, TwoLayerNetworkMatchesAFloat64Reference) {
  write(two_layer_files(kWeights));
  const Network network = read_bundle(dir_.string());
  ASSERT_EQ(network.input, "a");
  ASSERT_EQ(network.output, "c");
  // Blob 'a' has one fp16 value per plane, 2 bytes rounded up to 64, and its three channels give
  // 192 bytes.
  EXPECT_EQ(plane_layout(network.blobs.at("a")).plane_stride, 64u);
  EXPECT_EQ(plane_layout(network.blobs.at("a")).bytes, 3u * 64);

  const float x[3] = {1.5f, -2.25f, 0.75f};
  // Both buffers start filled with 0xEE: each input plane carries its value in its first two bytes
  // followed by 62 filler bytes, and each output plane must come back zero-padded.
  std::vector<uint8_t> in(3 * 64, 0xEE), out(2 * 64, 0xEE);
  for (int c = 0; c < 3; ++c) {
    // Rounding mode 0 is round-to-nearest-even; 1.5, -2.25 and 0.75 are exact in fp16.
    const uint16_t h = _cvtss_sh(x[c], 0);
    std::memcpy(&in[size_t(c) * 64], &h, 2);
  }
  evaluate_network(network, in.data(), out.data());
  double hidden[4];
  for (int o = 0; o < 4; ++o) {
    double sum = 0;
    // fc1's weights are row-major by output, o * 3 + i; for o = 0 the sum is -0.75*1.5 +
    // -0.5*-2.25 + -0.25*0.75 = -0.1875, which the ReLU clips to 0, while o = 2 gives 2.4375.
    for (int i = 0; i < 3; ++i) sum += double(kWeights[size_t(o * 3 + i)]) * x[i];
    // The hidden value is rounded to fp16 before the ReLU, as the engine stores blob b in fp16.
    hidden[o] = std::max(double(_cvtsh_ss(_cvtss_sh(float(sum), 0))), 0.0);
  }
  for (int o = 0; o < 2; ++o) {
    double sum = 0;
    // fc2's weights start after fc1's twelve, at 12 + o * 4 + i.
    for (int i = 0; i < 4; ++i) sum += double(kWeights[size_t(12 + o * 4 + i)]) * hidden[i];
    uint16_t got;
    std::memcpy(&got, &out[size_t(o) * 64], 2);
    EXPECT_EQ(_cvtsh_ss(got), float(sum)) << o;  // quarters of small integers: exact
    // Bytes 2 through 63 of each output plane must be zero, with none of the 0xEE filler left.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + o * 64 + 2, out.begin() + (o + 1) * 64), std::vector<uint8_t>(62, 0));
  }
}

}  // namespace
}  // namespace vorn::neural_engine::espresso
