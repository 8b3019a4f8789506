#include "runtime/model_directory.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <cstdlib>

#include <unistd.h>

#include "platform/foundation/object.h"

namespace vorn::runtime {

namespace fs = std::filesystem;

bool is_plain_relative_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool write_file_atomically(const std::string& path, const void* data, size_t size) {
  static std::atomic<uint64_t> counter{0};
  const std::string temporary =
      path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out && size) out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code code;
  fs::rename(temporary, path, code);
  if (!code) return true;
  fs::remove(temporary, code);
  return false;
}

bool make_directories(const std::string& path) {
  std::error_code code;
  fs::create_directories(path, code);
  return !code && fs::is_directory(path, code);
}

bool keep_model_directories() {
  const char* keep = std::getenv("VORN_KEEP_MODEL_DIRS");
  return keep && *keep && std::string(keep) != "0";
}

void remove_model_directory(const std::string& path) {
  if (path.empty() || keep_model_directories()) return;
  const std::string temporary = foundation::temporary_directory();
  const bool inside = path.size() > temporary.size() && path.compare(0, temporary.size(), temporary) == 0;
  if (!inside || !is_plain_relative_name(path.substr(temporary.size())) ||
      path.find('/', temporary.size()) != std::string::npos) {
    return;
  }
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void remove_bundle_directory(const std::string& bundle) {
  static const std::string prefix = "/tmp/libvorn_esp_", suffix = ".mlmodelc";
  if (keep_model_directories() || bundle.size() <= prefix.size() + suffix.size() ||
      bundle.compare(0, prefix.size(), prefix) != 0 ||
      bundle.compare(bundle.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  const std::string reserved = bundle.substr(0, bundle.size() - suffix.size());
  if (reserved.find('/', prefix.size()) != std::string::npos || !is_plain_relative_name(reserved.substr(5))) return;
  std::error_code ignored;
  fs::remove_all(bundle, ignored);
  fs::remove(reserved, ignored);  // empty: mkdtemp made it only to reserve the name
}

}  // namespace vorn::runtime
