/*
 * Writes a compiled-model bundle for an inner-product network: JSON network, shape and metadata
 * texts, a weights file made of a 64-byte header plus raw float32 values, and fixed data files.
 * build_espresso_model fills the EspressoModel that the text builders serialise. write_bundle
 * creates every directory with mkdirat and every file with O_EXCL, so no existing path is reused.
 */
#include "graph/espresso_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace libvorn::graph {

namespace {

// The bundle holds the caller's weights: for this user's eyes only.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kWeightsHeaderBytes = 64;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// A directory descriptor that owns itself.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  // A failed open leaves -1, which the destructor skips; copying is deleted so a descriptor is
  // never closed twice.
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  DirFd(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates the directory (it must not exist) below `parent` and opens it,
// refusing a link put in its place.
int make_directory_at(int parent, const char* name) {
  if (mkdirat(parent, name, kDirectoryMode) != 0) return -1;
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool write_file_at(int directory, const char* name, const void* data, size_t size) {
  // O_CREAT with O_EXCL fails on an existing name, and O_NOFOLLOW refuses a final symbolic link,
  // so each file is newly made.
  const int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  const char* at = static_cast<const char*>(data);
  bool ok = true;
  // The loop resumes after short writes and retries on EINTR. A zero-byte write or any other error
  // ends it, and the result fails if either the writing or close failed.
  while (ok && size > 0) {
    const ssize_t written = write(fd, at, size);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      at += written;
      size -= size_t(written);
    }
  }
  return close(fd) == 0 && ok;
}

bool write_text_at(int directory, const char* name, const std::string& text) {
  return write_file_at(directory, name, text.data(), text.size());
}

std::string network_text(const EspressoModel& model) {
  return "{\"storage\":\"model.espresso.weights\",\"analyses\":{},\"properties\":{},\"format_version\":200,"
         "\"metadata_in_weights\":[],\"layers\":[" + joined(model.layers) + "]}";
}

std::string shape_text(const EspressoModel& model) {
  std::vector<std::string> entries;
  for (const auto& [name, d] : model.layer_shapes) {
    // Dims are written as n, h, w, k in array order; std::map iteration lists blobs by name, so
    // input comes before output.
    entries.push_back("\"" + name + "\":{\"n\":" + std::to_string(d[0]) + ",\"h\":" + std::to_string(d[1]) +
                      ",\"w\":" + std::to_string(d[2]) + ",\"k\":" + std::to_string(d[3]) + "}");
  }
  return "{\"layer_shapes\":{" + joined(entries) + "}}";
}

std::vector<uint8_t> weights_bytes(const std::vector<float>& weights) {
  // Empty weights give 8 zero bytes. Otherwise four 32-bit header fields go at offsets 0, 16, 24
  // and 32, the last being the payload length, and the float32 payload follows. For example, 6
  // weights give a length of 24 and 88 bytes in all.
  if (weights.empty()) return std::vector<uint8_t>(8, 0);
  const uint32_t length = uint32_t(weights.size() * 4);
  std::vector<uint8_t> bytes(kWeightsHeaderBytes + length, 0);
  const std::pair<size_t, uint32_t> fields[] = {{0, 2}, {16, 24}, {24, 1}, {32, length}};
  for (const auto& [offset, value] : fields) std::memcpy(bytes.data() + offset, &value, 4);
  std::memcpy(bytes.data() + kWeightsHeaderBytes, weights.data(), length);  // little-endian host
  return bytes;
}

std::string features_text(const std::vector<FeatureDescription>& features) {
  std::vector<std::string> objects;
  for (const auto& f : features) {
    std::vector<std::string> dims;
    for (int32_t d : f.shape) dims.push_back(std::to_string(d));
    objects.push_back("{\"name\":\"" + f.name + "\",\"type\":\"MultiArray\",\"shape\":[" + joined(dims) +
                      "],\"dataType\":\"Float16\"}");
  }
  return joined(objects);
}

std::string metadata_text(const EspressoModel& model) {
  return "{\"specificationVersion\":4,\"isUpdatable\":false,\"modelType\":{\"name\":\"MLModelType_neuralNetwork\"},"
         "\"computePrecision\":\"Float16\",\"inputSchema\":[" + features_text(model.inputs) +
         "],\"outputSchema\":[" + features_text(model.outputs) + "]}";
}

}  // namespace

std::string inner_product_layer(const std::string& name, const std::string& bottom, const std::string& top,
                                int32_t inputs, int32_t outputs, bool has_biases, int32_t blob_weights,
                                bool has_relu, bool is_output) {
  // A biases blob, when present, is written as blob_biases 1 with has_biases 1; is_output adds an
  // attributes object marking the layer as output.
  const std::string biases = has_biases ? ",\"blob_biases\":1" : "";
  const std::string attributes = is_output ? ",\"attributes\":{\"is_output\":1}" : "";
  return "{\"type\":\"inner_product\",\"name\":\"" + name + "\",\"debug_info\":\"" + name + "\",\"bottom\":\"" +
         bottom + "\",\"top\":\"" + top + "\",\"nB\":" + std::to_string(inputs) + ",\"nC\":" +
         std::to_string(outputs) + ",\"has_biases\":" + (has_biases ? "1" : "0") + ",\"blob_weights\":" +
         std::to_string(blob_weights) + biases + ",\"has_relu\":" + (has_relu ? "1" : "0") +
         ",\"has_tanh\":0,\"has_prelu\":0,\"weights\":{}" + attributes + "}";
}

EspressoModel build_espresso_model(int32_t ic, int32_t oc, int32_t positions, const std::vector<float>& weights) {
  EspressoModel model;
  // One layer with weights blob 1 and no biases or relu. The shape file gives each blob as (1, 1,
  // positions, channels), while the schema uses (channels, 1, positions).
  model.layers.push_back(inner_product_layer("fc", "input", "output", ic, oc, false, 1, false, true));
  model.layer_shapes["input"] = {1, 1, positions, ic};
  model.layer_shapes["output"] = {1, 1, positions, oc};
  model.inputs.push_back({"input", {ic, 1, positions}});
  model.outputs.push_back({"output", {oc, 1, positions}});
  model.weights = weights;
  return model;
}

// Rebiases the exponent from 15 to 127 and widens the mantissa by 13 bits. For example, 0x3C00
// (exponent 15, mantissa 0) gets exponent 127, giving 0x3F800000, which is 1.0.
uint32_t fp16_bits_to_fp32_bits(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  if (exponent == 0x1F) return sign | 0x7F800000 | mantissa << 13;  // infinities and NaNs
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    // Subnormal: shift until the leading one becomes the implicit bit.
    exponent = 127 - 15 + 1;
    // Take mantissa 0x001, the smallest subnormal: ten shifts bring its one to bit 10 and lower
    // the exponent from 113 to 103, giving 2^-24.
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      --exponent;
    }
    return sign | exponent << 23 | (mantissa & 0x3FF) << 13;
  }
  return sign | (exponent + 127 - 15) << 23 | mantissa << 13;
}

bool write_bundle(const EspressoModel& model, const std::string& path) {
  // A relative path resolves against the current directory; each of the three subdirectories gets
  // a 64-byte zero coremldata.bin.
  DirFd bundle(make_directory_at(AT_FDCWD, path.c_str()));
  if (bundle.get() < 0) return false;
  static const std::vector<uint8_t> kZeros(64, 0);
  for (const char* name : {"model", "analytics", "neural_network_optionals"}) {
    DirFd sub(make_directory_at(bundle.get(), name));
    if (sub.get() < 0 || !write_file_at(sub.get(), "coremldata.bin", kZeros.data(), kZeros.size())) return false;
  }
  const std::vector<uint8_t> weights = weights_bytes(model.weights);
  static const uint8_t kCoremlData[2] = {0x08, 0x04};
  // The network text names model.espresso.weights as its storage, so that file name must stay in
  // step with network_text.
  return write_text_at(bundle.get(), "model.espresso.net", network_text(model)) &&
         write_text_at(bundle.get(), "model.espresso.shape", shape_text(model)) &&
         write_file_at(bundle.get(), "model.espresso.weights", weights.data(), weights.size()) &&
         write_text_at(bundle.get(), "metadata.json", metadata_text(model)) &&
         write_file_at(bundle.get(), "coremldata.bin", kCoremlData, sizeof kCoremlData);
}

}  // namespace libvorn::graph
