// An Espresso network as a compiled-model bundle describes it (the
// model.espresso.net, .shape and .weights files), and its evaluation on fp16
// planes. Only what the engine can run is accepted: chains of inner-product
// layers, optionally followed by a ReLU.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <memory>
#include <vector>

namespace vorn::neural_engine::gemm {
struct PackedMatrix;
}

namespace vorn::neural_engine::espresso {

// Names the bundle file and what is wrong with it:
// "model.espresso.net: layer 0 ('fc'): nB 512 does not match blob 'input' (k 256)".
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BlobShape {
  int64_t n = 1, h = 1, w = 1, k = 1;
  int64_t positions() const { return h * w; }  // values of one channel plane
};

struct InnerProduct {
  std::string name, bottom, top;
  int64_t inputs = 0, outputs = 0;  // nB, nC
  bool relu = false;
  // outputs x inputs (row o holds output o's weights), packed once when the
  // bundle is read: every evaluation streams it, in fp16 when the values allow.
  std::shared_ptr<const gemm::PackedMatrix> weights;
};

struct Network {
  std::map<std::string, BlobShape> blobs;
  std::vector<InnerProduct> layers;  // in execution order
  std::string input, output;        // the blob read from and the blob returned
};

// Reads and checks the bundle directory. Throws BundleError.
Network read_bundle(const std::string& directory);

// How a blob lies in its surface: channel planes plane_stride bytes apart
// (each plane h x w fp16 values in a row, rounded up to 64 bytes), batches
// batch_stride bytes apart.
struct PlaneLayout {
  uint64_t plane_stride = 0;
  uint64_t batch_stride = 0;
  uint64_t bytes = 0;  // the whole blob: n batches
};
// Throws BundleError when a size overflows; read_bundle refuses such shapes.
PlaneLayout plane_layout(const BlobShape& shape);
// The same, false when a size overflows 64 bits.
bool checked_plane_layout(const BlobShape& shape, PlaneLayout* layout);

// Runs the network from the input blob's planes to the output blob's planes.
// Both blocks are laid out by plane_layout and hold at least its bytes.
void evaluate_network(const Network& network, const uint8_t* input, uint8_t* output);

// The layer's weights as they are kept: `values` holds outputs x inputs floats.
std::shared_ptr<const gemm::PackedMatrix> pack_weights(const float* values, int64_t inputs, int64_t outputs);

// y[o, p] = sum over i of weights[o, i] * x[i, p], in fp32, for p < positions.
// Kept on its own so the matrix product behind it can change.
void inner_product(const InnerProduct& layer, const float* x, int64_t positions, float* y);

}  // namespace vorn::neural_engine::espresso
