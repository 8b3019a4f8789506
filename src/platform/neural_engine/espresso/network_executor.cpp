// Running a network: fp16 planes in, each layer in fp32 with its result
// rounded to fp16 (as the device keeps activations), fp16 planes out.
#include <algorithm>
#include <cstring>

#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/espresso/network.h"
#include "platform/neural_engine/fp16.h"

namespace vorn::neural_engine::espresso {

bool checked_plane_layout(const BlobShape& shape, PlaneLayout* layout) {
  if (shape.n < 1 || shape.h < 1 || shape.w < 1 || shape.k < 1) return false;
  uint64_t positions = 0, bytes = 0;
  if (__builtin_mul_overflow(uint64_t(shape.h), uint64_t(shape.w), &positions) ||
      __builtin_mul_overflow(positions, uint64_t(2), &bytes) || bytes > UINT64_MAX - 63)
    return false;
  layout->plane_stride = round_up_to_64(bytes);
  return !__builtin_mul_overflow(layout->plane_stride, uint64_t(shape.k), &layout->batch_stride) &&
         !__builtin_mul_overflow(layout->batch_stride, uint64_t(shape.n), &layout->bytes);
}

PlaneLayout plane_layout(const BlobShape& shape) {
  PlaneLayout layout;
  if (!checked_plane_layout(shape, &layout)) throw BundleError("blob shape is too large to lay out");
  return layout;
}

namespace {

// One batch of a blob as [k][positions] floats.
void load_planes(const uint8_t* block, const PlaneLayout& layout, int64_t k, int64_t positions, float* out) {
  for (int64_t c = 0; c < k; ++c) {
    const uint8_t* plane = block + uint64_t(c) * layout.plane_stride;
    for (int64_t p = 0; p < positions; ++p) {
      uint16_t h;
      std::memcpy(&h, plane + p * 2, 2);
      out[c * positions + p] = half_to_float(h);
    }
  }
}

void store_planes(const float* values, int64_t k, int64_t positions, const PlaneLayout& layout, uint8_t* block) {
  for (int64_t c = 0; c < k; ++c) {
    uint8_t* plane = block + uint64_t(c) * layout.plane_stride;
    std::memset(plane, 0, layout.plane_stride);
    for (int64_t p = 0; p < positions; ++p) {
      uint16_t h = float_to_half(values[c * positions + p]);
      std::memcpy(plane + p * 2, &h, 2);
    }
  }
}

}  // namespace

void evaluate_network(const Network& network, const uint8_t* input, uint8_t* output) {
  const BlobShape& in_shape = network.blobs.at(network.input);
  const BlobShape& out_shape = network.blobs.at(network.output);
  const PlaneLayout in_layout = plane_layout(in_shape), out_layout = plane_layout(out_shape);
  const int64_t positions = in_shape.positions();
  std::vector<float> x, y;
  for (int64_t b = 0; b < in_shape.n; ++b) {
    x.resize(size_t(in_shape.k * positions));
    load_planes(input + b * in_layout.batch_stride, in_layout, in_shape.k, positions, x.data());
    for (const InnerProduct& layer : network.layers) {
      y.resize(size_t(layer.outputs * positions));
      inner_product(layer, x.data(), positions, y.data());
      for (float& v : y) {
        v = round_to_half(v);
        if (layer.relu) v = std::max(v, 0.0f);
      }
      std::swap(x, y);
    }
    store_planes(x.data(), out_shape.k, positions, out_layout, output + b * out_layout.batch_stride);
  }
}

}  // namespace vorn::neural_engine::espresso
