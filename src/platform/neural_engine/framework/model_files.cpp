#include "platform/neural_engine/framework/model_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace vorn::neural_engine {

namespace fs = std::filesystem;

namespace {
uint64_t fnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

uint64_t random_word() {
  static std::mutex mutex;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::lock_guard<std::mutex> lock(mutex);
  return generator();
}

// A relative path without empty, "." or ".." components.
bool is_plain_relative(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

constexpr const char* kModelPathPrefix = "@model_path/";
}  // namespace

std::string new_model_identifier(const foundation::Data& mil_text, int64_t* string_id) {
  uint64_t content = mil_text ? fnv1a(mil_text->data(), mil_text->size()) : 0;
  uint64_t unique = random_word();
  if (string_id) *string_id = int64_t(unique >> 1) | 1;  // positive and non-zero
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)content, (unsigned long long)unique);
  return text;
}

WeightResolver model_weight_resolver(const foundation::Dict& weights, const std::string& directory) {
  return [weights, directory](const std::string& path) -> foundation::Data {
    auto it = weights.find(path);
    if (it != weights.end()) {
      const foundation::Dict* entry = nullptr;
      try {
        entry = it->second.as_dict();
      } catch (const foundation::ObjcException&) {
        return nullptr;
      }
      if (!entry) return nullptr;
      auto data_it = entry->find("data");
      if (data_it == entry->end()) return nullptr;
      const auto* data = std::get_if<foundation::Data>(&data_it->second.storage());
      if (!data || !*data) return nullptr;
      uint64_t offset = 0;
      if (auto offset_it = entry->find("offset"); offset_it != entry->end()) {
        try {
          offset = offset_it->second.as_uint();
        } catch (const foundation::ObjcException&) {
          return nullptr;
        }
      }
      if (offset == 0) return *data;
      if (offset > (*data)->size()) return nullptr;
      return std::make_shared<const foundation::Bytes>((*data)->begin() + std::ptrdiff_t(offset),
                                                       (*data)->end());
    }
    if (path.rfind(kModelPathPrefix, 0) != 0) return nullptr;
    std::string relative = path.substr(std::strlen(kModelPathPrefix));
    if (!is_plain_relative(relative)) return nullptr;
    auto bytes = std::make_shared<foundation::Bytes>();
    std::string ignored;
    if (!read_file(directory + "/" + relative, bytes.get(), &ignored)) return nullptr;
    return bytes;
  };
}

bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::string temporary = path + ".tmp" + std::to_string(random_word() & 0xffffff);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code code;
  fs::rename(temporary, path, code);
  if (code) {
    if (error) *error = "cannot write " + path + ": " + code.message();
    fs::remove(temporary, code);
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::error_code code;
  if (!in || fs::is_directory(path, code)) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  // One read of the whole file: program files of large models run to many MiB.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  bytes->resize(size_t(size));
  in.read(reinterpret_cast<char*>(bytes->data()), size);
  if (in.gcount() != size || in.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  return true;
}

std::string find_program_file(const std::string& directory) {
  std::error_code code;
  std::string best;
  for (fs::recursive_directory_iterator it(directory, code), end; !code && it != end; it.increment(code)) {
    if (!it->is_regular_file(code)) continue;
    std::string path = it->path().string();
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".hwx") == 0 && (best.empty() || path < best)) {
      best = path;
    }
  }
  return best;
}

}  // namespace vorn::neural_engine
