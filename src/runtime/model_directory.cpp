/*
 * Creates and removes the bridge's directories under the process's private temporary directory,
 * always working relative to directory descriptors. A model directory is made under a name the
 * caller chooses and filled with model.mil and weights/<name>. A bundle directory gets a random
 * name. Each directory made is recorded as an OwnedDirectory, holding its name and file identity.
 * replace_model_file refuses to act unless the name still leads to that identity, and removal
 * passes the recorded identity along.
 */
#include "runtime/model_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/foundation/temporary_directory.h"

namespace vorn::runtime {

namespace {

constexpr const char* kBundlePrefix = "libvorn_esp_";
constexpr const char* kBundleName = "model.mlmodelc";
// Bounds the retries on a name clash: after 16 names already taken, create_bundle_directory gives
// up.
constexpr int kBundleAttempts = 16;

// Returns the private temporary directory's descriptor, or a negative value, and then fills *error
// only when the caller passed one. Every caller stops on a negative result.
int private_parent(std::string* error) {
  const int parent = foundation::temporary_directory_fd();
  if (parent < 0 && error) *error = foundation::temporary_directory_error();
  return parent;
}

bool write_model_files(int directory, const std::string& mil_text, const std::vector<mil::WeightFile>& weights,
                       std::string* error) {
  // weights/ is made before any weight file, so that every weight path written below starts inside
  // it.
  if (mkdirat(directory, "weights", 0700) != 0) {
    *error = std::string("cannot create directory weights: ") + std::strerror(errno);
    return false;
  }
  if (!foundation::write_new_file(directory, "model.mil", mil_text.data(), mil_text.size(), error)) return false;
  // A name given twice is written once, with its last bytes, as the
  // framework's weights dictionary keeps it.
  std::map<std::string, const mil::WeightFile*> last;
  // Example: for weights a (1 byte), b, a (3 bytes), the map ends up holding a pointing to the
  // third entry and b pointing to the second. The files are then written in name order, a then b.
  for (const mil::WeightFile& weight : weights) last[weight.name] = &weight;
  for (const auto& [ignored, entry] : last) {
    const mil::WeightFile& weight = *entry;
    const std::string relative = "weights/" + weight.name;
    // Opens the directory that will hold the file, so a name such as "x/y.bin" lands in weights/x.
    // The file is then written relative to that descriptor.
    foundation::FileDescriptor parent = foundation::open_path_parent(directory, relative, true, error);
    if (!parent) return false;
    // Takes the last path component: for "weights/x/y.bin" the name is "y.bin".
    const std::string name = relative.substr(relative.rfind('/') + 1);
    if (!foundation::write_new_file(parent.get(), name, weight.bytes.data(), weight.bytes.size(), error)) {
      *error = "weight file " + weight.name + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_plain_relative_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The loop runs while start <= size so that a trailing '/' yields a final empty part, which is
  // refused. For "a/" the parts are "a" and "", and for "a//b" the middle part is empty.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool create_model_directory(const std::string& identifier, const std::string& mil_text,
                            const std::vector<mil::WeightFile>& weights, OwnedDirectory* made, std::string* error) {
  const int parent = private_parent(error);
  if (parent < 0) return false;
  foundation::FileDescriptor directory = foundation::create_private_directory(parent, identifier, error);
  if (!directory) return false;
  // The identity is taken from the descriptor right after creation, so later checks compare
  // against the directory this call made.
  OwnedDirectory owned{identifier, foundation::identity_of(directory.get())};
  if (!write_model_files(directory.get(), mil_text, weights, error)) {
    // On a failed write, the partial tree is removed by name with the recorded identity, and *made
    // is left untouched.
    foundation::remove_directory_tree(parent, identifier, owned.identity);
    return false;
  }
  *made = owned;
  return true;
}

bool replace_model_file(const OwnedDirectory& directory, const std::string& relative,
                        const std::vector<uint8_t>& bytes, std::string* error) {
  const int parent = private_parent(error);
  if (parent < 0) return false;
  foundation::FileDescriptor opened = foundation::open_private_directory(parent, directory.name, error);
  if (!opened) return false;
  // Refuses when the name now leads to some other directory than the one recorded, for example one
  // removed and made again.
  if (!(foundation::identity_of(opened.get()) == directory.identity)) {
    *error = "model directory " + directory.name + " was replaced";
    return false;
  }
  foundation::FileDescriptor holder = foundation::open_path_parent(opened.get(), relative, false, error);
  if (!holder) return false;
  return foundation::replace_file(holder.get(), relative.substr(relative.rfind('/') + 1), bytes.data(),
                                  bytes.size(), error);
}

std::string create_bundle_directory(OwnedDirectory* made, std::string* error) {
  const int parent = private_parent(error);
  if (parent < 0) return {};
  // Each attempt draws a new 6-character random name. Only EEXIST leads to a retry; any other
  // mkdirat error ends the call.
  for (int attempt = 0; attempt < kBundleAttempts; ++attempt) {
    const std::string name = kBundlePrefix + foundation::random_name(6);
    if (mkdirat(parent, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // someone's name: draw another
      *error = "cannot create directory " + name + ": " + std::strerror(errno);
      return {};
    }
    // Reopened through its name after mkdirat, and the identity recorded is that of the directory
    // reached this way.
    foundation::FileDescriptor directory = foundation::open_private_directory(parent, name, error);
    if (!directory) return {};
    *made = {name, foundation::identity_of(directory.get())};
    // The result is only a path string: temporary_directory(), then the name, then
    // "/model.mlmodelc". The bundle itself is not created here.
    return foundation::temporary_directory() + name + "/" + kBundleName;
  }
  *error = "no free bundle directory name after " + std::to_string(kBundleAttempts) + " attempts";
  return {};
}

void remove_owned_directory(const OwnedDirectory& directory) {
  // An empty OwnedDirectory is ignored, as is every directory while keep_temporary_files() holds.
  // A negative temporary_directory_fd also skips removal, without any report.
  if (directory.empty() || foundation::keep_temporary_files()) return;
  const int parent = foundation::temporary_directory_fd();
  if (parent >= 0) foundation::remove_directory_tree(parent, directory.name, directory.identity);
}

}  // namespace vorn::runtime
