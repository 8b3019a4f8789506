// libFuzzer target for the Espresso bundle reader: the network and shape
// files (JSON), the weights file and the metadata, as a compiled-model bundle
// on disk holds them. Any bundle is read or refused with a BundleError; a
// network that is read runs on zero-filled planes of the sizes it states.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string& directory = bundle_directory();
  size_t start = 0;
  for (const char* name : kFiles) {
    size_t end = input.find("\n@@\n", start);
    const std::string part = input.substr(std::min(start, input.size()), end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::remove(directory + "/" + name);
    if (start <= input.size()) std::ofstream(directory + "/" + name, std::ios::binary) << part;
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
  std::vector<uint8_t> x(in_layout.bytes, 0), y(out_layout.bytes, 0);
  espresso::evaluate_network(network, x.data(), y.data());
  return 0;
}
