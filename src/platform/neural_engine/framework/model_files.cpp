/*
 * Serves the model directory. It makes random identifiers with a matching string id, opens or
 * creates the directory below the private temporary directory, and resolves weight paths first
 * through the descriptor's dictionary, then through files below the directory. Disk lookups go
 * through directory descriptors, and before any lookup they refuse paths that are absolute or
 * contain NUL or empty, "." or ".." components. The size limits for program files and weight files
 * both come from program_limits().
 */
#include "platform/neural_engine/framework/model_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/temporary_directory.h"

namespace vorn::neural_engine {

namespace {

// A relative path without empty, "." or ".." components.
bool is_plain_relative(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Using <= gives a trailing slash an empty last part: "a/b/" splits into "a", "b" and "" and is
  // refused, as "a//b" is through its empty middle part.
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

foundation::Data weight_from_dictionary(const foundation::Value& value) {
  const foundation::Dict* entry = nullptr;
  try {
    // A value that is not a dictionary throws here and resolves to null.
    entry = value.as_dict();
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
  // Offset 0 hands back the same Data; otherwise the bytes from the offset onward are copied. For
  // example, 10 bytes at offset 4 give 6 bytes, offset 10 gives an empty buffer, and offset 11
  // gives null.
  if (offset == 0) return *data;
  if (offset > (*data)->size()) return nullptr;
  return std::make_shared<const foundation::Bytes>((*data)->begin() + std::ptrdiff_t(offset), (*data)->end());
}

foundation::Data weight_from_disk(const std::string& identifier, const std::string& relative) {
  std::string ignored;
  foundation::FileDescriptor directory = open_model_directory(identifier, false, &ignored);
  if (!directory) return nullptr;
  foundation::FileDescriptor parent = foundation::open_path_parent(directory.get(), relative, false, &ignored);
  if (!parent) return nullptr;
  auto bytes = std::make_shared<foundation::Bytes>();
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so "w.bin" names itself.
  const std::string name = relative.substr(relative.rfind('/') + 1);
  // A weight file is read only as a regular file of at most constant_bytes bytes.
  if (!foundation::read_regular_file(parent.get(), name, program_limits().constant_bytes, bytes.get(), &ignored))
    return nullptr;
  return bytes;
}

}  // namespace

std::string new_model_identifier(int64_t* string_id) {
  uint8_t random[16];
  foundation::random_bytes(random, sizeof random);
  std::string text;
  // The 16 random bytes become 32 lowercase hex digits.
  for (uint8_t byte : random) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    text += two;
  }
  uint64_t id = 0;
  std::memcpy(&id, random, sizeof id);
  // The first 8 bytes are read in host byte order. Shifting right drops the top bit, so the value
  // is positive, and OR-ing in 1 makes it non-zero. For example, all bits set becomes
  // 0x7fffffffffffffff.
  if (string_id) *string_id = int64_t(id >> 1) | 1;  // positive and non-zero
  return text;
}

foundation::FileDescriptor open_model_directory(const std::string& identifier, bool create, std::string* error) {
  const int parent = foundation::temporary_directory_fd();
  if (parent < 0) {
    if (error) *error = foundation::temporary_directory_error();
    return {};
  }
  // EEXIST is tolerated so that a repeated compile reuses the directory; open_private_directory
  // then opens it.
  if (create && mkdirat(parent, identifier.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create model directory " + identifier + ": " + std::strerror(errno);
    return {};
  }
  return foundation::open_private_directory(parent, identifier, error);
}

WeightResolver model_weight_resolver(const foundation::Dict& weights, const std::string& identifier) {
  // The dictionary and identifier are captured by copy, so the resolver does not depend on the
  // caller's objects. An exact key in the dictionary wins even for "@model_path/" paths, and a
  // dictionary entry that cannot be used gives null without trying the disk.
  return [weights, identifier](const std::string& path) -> foundation::Data {
    auto it = weights.find(path);
    if (it != weights.end()) return weight_from_dictionary(it->second);
    // rfind from position 0 checks only whether the path starts with the prefix.
    if (path.rfind(kModelPathPrefix, 0) != 0) return nullptr;
    const std::string relative = path.substr(std::strlen(kModelPathPrefix));
    if (!is_plain_relative(relative)) return nullptr;
    return weight_from_disk(identifier, relative);
  };
}

uint64_t largest_program_file() {
  const ProgramLimits& limits = program_limits();
  return limits.constant_bytes + limits.program_text_bytes;
}

}  // namespace vorn::neural_engine
