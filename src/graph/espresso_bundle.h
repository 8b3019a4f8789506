// The compiled-model bundle of an Espresso network: the in-memory description
// of one, the single inner-product model of a projection, and the writer of
// the bundle directory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace libvorn::graph {

struct FeatureDescription {
  std::string name;
  std::vector<int32_t> shape;
};

struct EspressoModel {
  std::vector<std::string> layers;                           // one JSON object per layer
  std::map<std::string, std::array<int32_t, 4>> layer_shapes;  // blob -> (n, h, w, k), in name order
  std::vector<float> weights;                                // all weight values, in file order
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
};

// One inner-product layer object, as the network file lists it.
std::string inner_product_layer(const std::string& name, const std::string& bottom, const std::string& top,
                                int32_t inputs, int32_t outputs, bool has_biases, int32_t blob_weights,
                                bool has_relu, bool is_output);

// A model of one inner product "fc" from blob "input" (ic channels) to blob
// "output" (oc channels) over `positions` positions side by side, all of them
// computed in one evaluation, so the weights are read once per call, not once
// per position; weights, when given, are oc x ic float32 values.
EspressoModel build_espresso_model(int32_t ic, int32_t oc, int32_t positions, const std::vector<float>& weights);

// IEEE binary16 bits to binary32 bits, exactly (subnormals made normal, NaN
// payloads kept).
uint32_t fp16_bits_to_fp32_bits(uint16_t h);

// Writes the bundle directory at `path`, which must not exist yet: it is
// created here (mode 0700, files 0600, each made fresh), and nothing is
// written through a symbolic link. False at the first step that fails,
// leaving what was written so far.
bool write_bundle(const EspressoModel& model, const std::string& path);

}  // namespace libvorn::graph
