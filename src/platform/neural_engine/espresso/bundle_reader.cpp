// Reading a compiled-model bundle: the network and shape files (JSON), the
// weights file (a 64-byte header and float32 values) and the metadata that
// names the model's input and output.
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/neural_engine/espresso/network.h"
#include "platform/neural_engine/limits/program_limits.h"

namespace vorn::neural_engine::espresso {
namespace {

using nlohmann::json;

// The float32 values start right after this many header bytes.
constexpr size_t kWeightsHeaderBytes = 64;

// Every message is prefixed with the file name, as in "w.bin: read error".
[[noreturn]] void fail(const std::string& file, const std::string& what) { throw BundleError(file + ": " + what); }

// The whole file, refused when it is larger than a bundle's constants may be.
std::vector<uint8_t> read_bytes(const std::string& directory, const std::string& file) {
  // Opening at the end makes tellg report the file size; seekg(0) then rewinds for the read.
  std::ifstream in(directory + "/" + file, std::ios::binary | std::ios::ate);
  if (!in) fail(file, "cannot open file");
  const std::streamoff size = in.tellg();
  // The size is checked against the constant limit before the buffer is allocated.
  const uint64_t limit = program_limits().constant_bytes;
  // tellg returns -1 when it fails.
  if (size < 0) fail(file, "read error");
  if (uint64_t(size) > limit) fail(file, limit_message("file", uint64_t(size), limit, kConstantLimitSetting));
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) fail(file, "read error");
  return bytes;
}

json read_json(const std::string& directory, const std::string& file) {
  std::vector<uint8_t> bytes = read_bytes(directory, file);
  // Exceptions are off here, so bad syntax yields a discarded value instead of throwing. A valid
  // document that is not an object is refused as well.
  json value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) fail(file, "not a JSON object");
  return value;
}

// An integer field, with a default when absent.
int64_t integer(const json& object, const char* key, const std::string& where, int64_t fallback) {
  // An absent key gives the fallback. A present value that is not an integer, such as 2.0 or "2",
  // is an error.
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) throw BundleError(where + ": '" + key + "' is not an integer");
  return it->get<int64_t>();
}

// Unlike integer(), a text field has no default: absent or non-string both fail.
std::string text(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw BundleError(where + ": '" + key + "' is missing or not a string");
  return it->get<std::string>();
}

std::map<std::string, BlobShape> read_shapes(const std::string& directory) {
  const std::string file = "model.espresso.shape";
  json root = read_json(directory, file);
  auto shapes = root.find("layer_shapes");
  if (shapes == root.end() || !shapes->is_object()) fail(file, "'layer_shapes' is missing");
  std::map<std::string, BlobShape> blobs;
  for (const auto& [name, dims] : shapes->items()) {
    const std::string where = file + ": blob '" + name + "'";
    if (!dims.is_object()) throw BundleError(where + ": not an object");
    // Any of n, h, w, k that is missing defaults to 1.
    BlobShape s{integer(dims, "n", where, 1), integer(dims, "h", where, 1), integer(dims, "w", where, 1),
                integer(dims, "k", where, 1)};
    for (int64_t d : {s.n, s.h, s.w, s.k}) {
      // Each dimension must lie in [1, 2^20].
      if (d < 1 || d > (int64_t(1) << 20)) throw BundleError(where + ": dimension " + std::to_string(d) + " out of range");
    }
    // Its planes are the engine's working memory: checked, and held to the limit.
    PlaneLayout layout;
    const uint64_t limit = program_limits().arena_bytes;
    // The plane byte count is computed with an overflow check and then held to the arena limit.
    if (!checked_plane_layout(s, &layout)) throw BundleError(where + ": its planes need more than 2^64 bytes");
    if (layout.bytes > limit)
      throw BundleError(where + ": " + limit_message("planes", layout.bytes, limit, kArenaLimitSetting));
    blobs[name] = s;
  }
  return blobs;
}

InnerProduct read_layer(const json& layer, size_t index, const std::map<std::string, BlobShape>& blobs) {
  std::string where = "model.espresso.net: layer " + std::to_string(index);
  if (!layer.is_object()) throw BundleError(where + ": not an object");
  // type and name are both read before the type check, so that error can name the layer.
  const std::string type = text(layer, "type", where);
  InnerProduct ip;
  ip.name = text(layer, "name", where);
  where += " ('" + ip.name + "')";
  if (type != "inner_product") throw BundleError(where + ": unsupported layer type '" + type + "'");
  ip.bottom = text(layer, "bottom", where);
  ip.top = text(layer, "top", where);
  // nB and nC default to 0. Since every blob k is at least 1, an absent one always fails the match
  // below.
  ip.inputs = integer(layer, "nB", where, 0);
  ip.outputs = integer(layer, "nC", where, 0);
  ip.relu = integer(layer, "has_relu", where, 0) != 0;
  // These flags must be absent or 0.
  for (const char* unsupported : {"has_biases", "has_tanh", "has_prelu"}) {
    if (integer(layer, unsupported, where, 0) != 0) throw BundleError(where + ": '" + unsupported + "' is not supported");
  }
  // blob_weights must be present and nonzero; its value is not used further here.
  if (integer(layer, "blob_weights", where, 0) == 0) throw BundleError(where + ": has no weights");
  auto bottom = blobs.find(ip.bottom), top = blobs.find(ip.top);
  if (bottom == blobs.end()) throw BundleError(where + ": blob '" + ip.bottom + "' has no shape");
  if (top == blobs.end()) throw BundleError(where + ": blob '" + ip.top + "' has no shape");
  if (ip.inputs != bottom->second.k) {
    throw BundleError(where + ": nB " + std::to_string(ip.inputs) + " does not match blob '" + ip.bottom + "' (k " +
                      std::to_string(bottom->second.k) + ")");
  }
  if (ip.outputs != top->second.k) {
    throw BundleError(where + ": nC " + std::to_string(ip.outputs) + " does not match blob '" + ip.top + "' (k " +
                      std::to_string(top->second.k) + ")");
  }
  // Only the channel count k may differ between the two blobs; n and positions() must agree.
  if (bottom->second.n != top->second.n || bottom->second.positions() != top->second.positions()) {
    throw BundleError(where + ": blobs '" + ip.bottom + "' and '" + ip.top + "' differ in n, h or w");
  }
  return ip;
}

// memcpy reads the word whatever its alignment, in host byte order.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The float32 values after the header; empty for the 8-byte "no weights" file.
std::vector<float> read_weights(const std::string& directory, const std::string& file) {
  std::vector<uint8_t> bytes = read_bytes(directory, file);
  // Exactly eight zero bytes stand for the empty weights file and give no values.
  if (bytes.size() == 8 && word_at(bytes, 0) == 0 && word_at(bytes, 4) == 0) return {};
  if (bytes.size() < kWeightsHeaderBytes) fail(file, "shorter than its 64-byte header");
  // Fixed header words are checked, and any other header is refused.
  if (word_at(bytes, 0) != 2 || word_at(bytes, 16) != 24 || word_at(bytes, 24) != 1) fail(file, "unknown header");
  // The word at offset 32 gives the values' byte length. It must be a multiple of 4 and fill the
  // rest of the file exactly: 100 floats give length 400 in a 464-byte file.
  const uint64_t length = word_at(bytes, 32);
  if (length % 4 != 0 || kWeightsHeaderBytes + length != bytes.size()) {
    fail(file, "header gives " + std::to_string(length) + " bytes of values but the file holds " +
                   std::to_string(bytes.size() - kWeightsHeaderBytes));
  }
  std::vector<float> values(length / 4);
  std::memcpy(values.data(), bytes.data() + kWeightsHeaderBytes, length);
  return values;
}

// The metadata's first input and output must be the network's.
void check_metadata(const std::string& directory, const Network& network) {
  const std::string file = "metadata.json";
  json root = read_json(directory, file);
  // The loop runs twice, matching inputSchema against the network's input and outputSchema against
  // its output.
  for (const auto& [key, blob] : {std::pair<const char*, std::string>{"inputSchema", network.input},
                                  std::pair<const char*, std::string>{"outputSchema", network.output}}) {
    auto schema = root.find(key);
    // Only the first element is checked; it must exist and be an object.
    if (schema == root.end() || !schema->is_array() || schema->empty() || !(*schema)[0].is_object()) {
      fail(file, std::string("'") + key + "' is missing or empty");
    }
    std::string name = text((*schema)[0], "name", file + ": " + key);
    if (name != blob) fail(file, std::string(key) + " names '" + name + "' but the network uses '" + blob + "'");
  }
}

}  // namespace

Network read_bundle(const std::string& directory) {
  const std::string file = "model.espresso.net";
  json net = read_json(directory, file);
  Network network;
  // Shapes are read before the layers because read_layer checks each layer against them.
  network.blobs = read_shapes(directory);
  auto layers = net.find("layers");
  // At least one layer is required, so front() and back() below are valid.
  if (layers == net.end() || !layers->is_array() || layers->empty()) fail(file, "'layers' is missing or empty");
  for (size_t i = 0; i < layers->size(); ++i) {
    InnerProduct layer = read_layer((*layers)[i], i, network.blobs);
    // The layers must form a chain: each bottom is the previous layer's top.
    if (i > 0 && layer.bottom != network.layers.back().top) {
      fail(file, "layer " + std::to_string(i) + " ('" + layer.name + "') reads '" + layer.bottom +
                     "', not the previous layer's output '" + network.layers.back().top + "'");
    }
    network.layers.push_back(std::move(layer));
  }
  network.input = network.layers.front().bottom;
  network.output = network.layers.back().top;

  const std::string storage = text(net, "storage", file);
  // storage must be a plain file name with no '/', so it names a file in the directory itself.
  if (storage.empty() || storage.find('/') != std::string::npos) fail(file, "storage '" + storage + "' is not a file name");
  std::vector<float> weights = read_weights(directory, storage);
  size_t used = 0;
  for (InnerProduct& layer : network.layers) {
    // A layer takes nB × nC values: nB 4 and nC 3 take 12.
    const size_t count = size_t(layer.inputs * layer.outputs);
    // Comparing what remains avoids overflowing used + count; used never exceeds the size.
    if (weights.size() - used < count) {
      fail(storage, "holds " + std::to_string(weights.size()) + " values, too few for layer '" + layer.name + "'");
    }
    layer.weights = pack_weights(weights.data() + used, layer.inputs, layer.outputs);
    used += count;
  }
  // Values left over after the last layer are an error too.
  if (used != weights.size()) {
    fail(storage, "holds " + std::to_string(weights.size()) + " values, the layers use " + std::to_string(used));
  }
  // The metadata is checked last, once the network's input and output are known.
  check_metadata(directory, network);
  return network;
}

}  // namespace vorn::neural_engine::espresso
