// libFuzzer target for the Espresso bundle reader: the network and shape
// files (JSON), the weights file and the metadata, as a compiled-model bundle
// on disk holds them. Any bundle is read or refused with a BundleError; a
// network that is read runs on random planes of the sizes it states and,
// where no value can overflow, matches a float64 run of the layers with the
// weights read from the file here.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/neural_engine/espresso/network.h"

namespace espresso = vorn::neural_engine::espresso;

namespace {

// The input is the four files one after the other, each ended by a line "@@".
const char* const kFiles[] = {"model.espresso.net", "model.espresso.shape", "model.espresso.weights",
                              "metadata.json"};

const std::string& bundle_directory() {
  static const std::string directory = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn_bundle_fuzz_" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return directory;
}

// The layers in float64 with the weights file's float32 values (after its
// 64-byte header, each layer's outputs x inputs in turn), each result rounded
// to fp16 as the device keeps activations; `bound` gets the largest sum of
// magnitudes met, the scale of the accumulation error.
std::vector<double> reference(const espresso::Network& network, const std::vector<uint8_t>& weights_file,
                              std::vector<double> x, int64_t positions, double* bound) {
  size_t used = 0;
  std::vector<double> magnitude(x.size());
  for (size_t i = 0; i < x.size(); ++i) magnitude[i] = std::fabs(x[i]);
  for (const auto& layer : network.layers) {
    std::vector<double> y(size_t(layer.outputs * positions)), m(y.size());
    for (int64_t o = 0; o < layer.outputs; ++o)
      for (int64_t p = 0; p < positions; ++p) {
        double sum = 0, size = 0;
        for (int64_t i = 0; i < layer.inputs; ++i) {
          float w;
          std::memcpy(&w, weights_file.data() + 64 + 4 * (used + size_t(o * layer.inputs + i)), 4);
          sum += double(w) * x[size_t(i * positions + p)];
          size += std::fabs(double(w)) * magnitude[size_t(i * positions + p)];
        }
        sum = vorn::neural_engine::round_to_half(float(sum));
        y[size_t(o * positions + p)] = layer.relu ? std::max(sum, 0.0) : sum;
        m[size_t(o * positions + p)] = size;
        *bound = std::isnan(size) ? INFINITY : std::max(*bound, size);  // NaN weights: no bound
      }
    used += size_t(layer.outputs * layer.inputs);
    x = std::move(y), magnitude = std::move(m);
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string& directory = bundle_directory();
  size_t start = 0;
  std::vector<std::string> parts;
  for (const char* name : kFiles) {
    size_t end = input.find("\n@@\n", start);
    const std::string part = input.substr(std::min(start, input.size()), end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::remove(directory + "/" + name);
    if (start <= input.size()) std::ofstream(directory + "/" + name, std::ios::binary) << part;
    parts.push_back(start <= input.size() ? part : std::string());
    start = end == std::string::npos ? input.size() + 1 : end + 4;
  }
  espresso::Network network;
  try {
    network = espresso::read_bundle(directory);
  } catch (const espresso::BundleError&) {
    return 0;
  }
  vorn::fuzz::require(!network.layers.empty());
  const auto in = network.blobs.find(network.input), out = network.blobs.find(network.output);
  vorn::fuzz::require(in != network.blobs.end() && out != network.blobs.end());
  const espresso::PlaneLayout in_layout = espresso::plane_layout(in->second);
  const espresso::PlaneLayout out_layout = espresso::plane_layout(out->second);
  uint64_t weights = 0;
  for (const auto& layer : network.layers) weights += uint64_t(layer.inputs) * uint64_t(layer.outputs);
  if (in_layout.bytes + out_layout.bytes > vorn::fuzz::kLargestRunBytes || weights > (1u << 22)) return 0;
  // Random planes in [-1, 1]; the padding of each plane holds NaN, which
  // must not leak into the result.
  std::mt19937_64 rng(vorn::fuzz::seed_of(data, size));
  std::uniform_real_distribution<float> uniform(-1, 1);
  const espresso::BlobShape& shape = in->second;
  std::vector<uint8_t> x(in_layout.bytes, 0x7E), y(out_layout.bytes, 0);
  std::vector<std::vector<double>> batches(size_t(shape.n));
  for (int64_t b = 0; b < shape.n; ++b)
    for (int64_t c = 0; c < shape.k; ++c)
      for (int64_t p = 0; p < shape.positions(); ++p) {
        const uint16_t h = vorn::neural_engine::float_to_half(uniform(rng));
        std::memcpy(x.data() + b * in_layout.batch_stride + c * in_layout.plane_stride + p * 2, &h, 2);
        batches[size_t(b)].push_back(vorn::neural_engine::half_to_float(h));
      }
  espresso::evaluate_network(network, x.data(), y.data());
  const std::vector<uint8_t> weights_file(parts[2].begin(), parts[2].end());
  const int64_t positions = shape.positions();
  vorn::fuzz::require(network.layers.back().outputs == out->second.k);
  for (int64_t b = 0; b < shape.n; ++b) {
    double bound = 0;
    const std::vector<double> want = reference(network, weights_file, batches[size_t(b)], positions, &bound);
    if (!(bound < 32768)) return 0;  // a sum could overflow fp16 (or the weights hold NaN)
    for (int64_t c = 0; c < out->second.k; ++c)
      for (int64_t p = 0; p < positions; ++p) {
        uint16_t h;
        std::memcpy(&h, y.data() + b * out_layout.batch_stride + c * out_layout.plane_stride + p * 2, 2);
        const double got = vorn::neural_engine::half_to_float(h), w = want[size_t(c * positions + p)];
        // fp32 accumulation, then roundings that grow through the layers.
        vorn::fuzz::require(std::fabs(got - w) <= bound * 0x1p-8 + 0x1p-20);
      }
  }
  return 0;
}
