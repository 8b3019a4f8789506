/*
 * Reads and writes model folders through descriptor-relative calls, so nothing below the folder is
 * reached through a symbolic link. Reading collects model.mil's BLOBFILE references, groups their
 * offsets by weight file in order of first mention, and loads and validates each file against
 * them. Writing checks every weight name first, then places each file through a temporary file and
 * a rename. Failures throw std::runtime_error naming the file involved.
 */
#include "core/model_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace vorn::core {
namespace {

constexpr const char* kPrefix = "@model_path/weights/";
constexpr uint32_t kBlobSentinel = 0xDEADBEEF;
// The 64-byte header of a weight file holds a nonzero blob count at 0 and version 2 at 4; each
// 64-byte record holds the sentinel, the data size at +8 and the data offset at +16.
constexpr uint64_t kStorageHeaderBytes = 64;
constexpr uint64_t kRecordBytes = 64;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swapping rather than closing hands the old descriptor to the source, which closes it when
  // destroyed; assigning a temporary, as in fd = Fd(), therefore closes it at once.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Splits on every slash and keeps empty pieces: "a/b" gives {"a", "b"}, "a//b" gives {"a", "",
// "b"} and "" gives {""}, which is how is_plain_weight_name spots empty components.
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

template <class T>
T read_le(const std::vector<uint8_t>& bytes, uint64_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// A directory below `parent`, opened without following a link; `create` makes it first.
Fd open_subdirectory(int parent, const std::string& name, const std::string& shown, bool create) {
  if (create && ::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) fail_errno("cannot create " + shown);
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) fail(shown + " is not a directory (a symbolic link is not followed)");
    if (errno == ENOENT) fail(shown + " is missing");
    fail_errno("cannot open " + shown);
  }
  return fd;
}

std::vector<uint8_t> read_regular_file(int parent, const std::string& name, const std::string& shown) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) fail(shown + " is missing");
    if (errno == ELOOP) fail(shown + " is a symbolic link, which is not followed");
    fail_errno("cannot open " + shown);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_errno("cannot read " + shown);
  if (!S_ISREG(info.st_mode)) fail(shown + " is not a regular file");
  // The size comes from fstat and the loop reads until the buffer is full; a file that grows
  // meanwhile yields only its first st_size bytes.
  std::vector<uint8_t> bytes(size_t(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read " + shown);
    if (n == 0) fail(shown + " became shorter while it was read");
    done += size_t(n);
  }
  return bytes;
}

// Writes `bytes` as `name` inside `dir` through a new file renamed into place.
void write_file(int dir, const std::string& name, const void* data, size_t size, const std::string& shown) {
  // The process id and a per-process counter give concurrent writers different temporary names,
  // and O_EXCL refuses a name that already exists instead of reusing it.
  static std::atomic<uint64_t> counter{0};
  const std::string temporary = "." + name + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  Fd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail_errno("cannot create " + shown);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const ssize_t n = ::write(fd.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  const int saved = errno;
  fd = Fd();
  // errno is saved before the close so a write failure reports the write's own error; on any
  // failure the temporary is removed and that error restored for the message.
  if (!ok || ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    const int reason = ok ? errno : saved;
    ::unlinkat(dir, temporary.c_str(), 0);
    errno = reason;
    fail_errno("cannot write " + shown);
  }
}

}  // namespace

// For each BLOBFILE, the path is the first quoted string after it and the offset the digits after
// the next "uint64(", both before the following BLOBFILE: path =
// string("@model_path/weights/w.bin"), offset = uint64(64) gives that path and 64.
std::vector<WeightReference> weight_references(const std::string& mil_text) {
  std::vector<WeightReference> references;
  for (size_t at = mil_text.find("BLOBFILE"); at != std::string::npos; at = mil_text.find("BLOBFILE", at + 8)) {
    const size_t next = mil_text.find("BLOBFILE", at + 8);
    const size_t quote = mil_text.find('"', at);
    const size_t end_quote = quote == std::string::npos ? quote : mil_text.find('"', quote + 1);
    if (end_quote == std::string::npos || end_quote > next) fail("model.mil: a BLOBFILE reference without a path");
    WeightReference reference;
    reference.path = mil_text.substr(quote + 1, end_quote - quote - 1);
    const size_t number = mil_text.find("uint64(", end_quote);
    if (number == std::string::npos || number > next) {
      fail("model.mil: the BLOBFILE reference to '" + reference.path + "' has no offset");
    }
    const char* digits = mil_text.c_str() + number + 7;
    char* stop = nullptr;
    errno = 0;
    reference.offset = std::strtoull(digits, &stop, 10);
    // errno catches values beyond 64 bits, and the sign check catches a minus directly after the
    // parenthesis, which strtoull would otherwise wrap around.
    if (stop == digits || errno != 0 || *digits == '-') {
      fail("model.mil: the BLOBFILE reference to '" + reference.path + "' has an unreadable offset");
    }
    references.push_back(reference);
  }
  return references;
}

// Accepts "w.bin" and "sub/w.bin"; refuses "", "/w.bin", "a//b", "sub/", "./w.bin" and "a/../b",
// so a name cannot climb above the directory it is resolved against.
bool is_plain_weight_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  for (const std::string& part : components(name)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

void check_weight_file(const std::string& file, const std::vector<uint8_t>& bytes,
                       const std::vector<uint64_t>& record_offsets) {
  if (bytes.size() < kStorageHeaderBytes) {
    fail(file + ": " + std::to_string(bytes.size()) + " bytes, shorter than the 64-byte storage header");
  }
  if (read_le<uint32_t>(bytes, 0) == 0) fail(file + ": the storage header counts no blobs");
  if (read_le<uint32_t>(bytes, 4) != 2) {
    fail(file + ": storage format version " + std::to_string(read_le<uint32_t>(bytes, 4)) + ", expected 2");
  }
  for (uint64_t offset : record_offsets) {
    const std::string where = file + ": the blob record at offset " + std::to_string(offset);
    // offset is compared to the size before the subtraction, so bytes.size() - offset cannot wrap;
    // the same ordering guards the data check below.
    if (offset < kStorageHeaderBytes || offset > bytes.size() || bytes.size() - offset < kRecordBytes) {
      fail(where + " is not inside the file's " + std::to_string(bytes.size()) + " bytes");
    }
    if (read_le<uint32_t>(bytes, offset) != kBlobSentinel) fail(where + " lacks the 0xDEADBEEF sentinel");
    const uint64_t size = read_le<uint64_t>(bytes, offset + 8);
    const uint64_t data = read_le<uint64_t>(bytes, offset + 16);
    // Data must start after its record and end inside the file: in a 256-byte file, a record at 64
    // with data at 128 may hold up to 128 bytes, and 129 fails.
    if (data < offset + kRecordBytes || data > bytes.size() || size > bytes.size() - data) {
      fail(where + " places " + std::to_string(size) + " data bytes at offset " + std::to_string(data) +
           ", outside the file's " + std::to_string(bytes.size()) + " bytes");
    }
  }
}

ModelFolder read_model_folder(const std::string& folder) {
  // Only the folder itself is opened by path, so a link naming the folder is followed; everything
  // below it goes through descriptors.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("cannot open the folder " + folder);
  ModelFolder model;
  const std::vector<uint8_t> text = read_regular_file(dir.get(), "model.mil", "model.mil");
  model.mil_text.assign(text.begin(), text.end());
  if (model.mil_text.find('\0') != std::string::npos) fail("model.mil holds a NUL byte");

  // The offsets each file's references point at, files in order of first mention.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> files;
  for (const WeightReference& reference : weight_references(model.mil_text)) {
    const std::string prefix = kPrefix;
    // A path without the prefix becomes "", which is_plain_weight_name refuses, so it fails with
    // the same message.
    const std::string name = reference.path.rfind(prefix, 0) == 0 ? reference.path.substr(prefix.size()) : "";
    if (!is_plain_weight_name(name)) {
      fail("model.mil: the weight path '" + reference.path + "' does not name a file below " + prefix);
    }
    // A linear search keeps files in order of first mention and merges repeated references to one
    // file into one offset list.
    auto it = files.begin();
    while (it != files.end() && it->first != name) ++it;
    if (it == files.end()) it = files.insert(files.end(), {name, {}});
    it->second.push_back(reference.offset);
  }
  if (files.empty()) return model;
  const Fd weights = open_subdirectory(dir.get(), "weights", "weights/", false);
  for (const auto& [name, offsets] : files) {
    const std::string shown = "weights/" + name;
    std::vector<std::string> parts = components(name);
    Fd parent;
    int at = weights.get();
    // Walks the intermediate directories one at a time; each assignment to parent closes the
    // previous level, while `at` names the innermost open one.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      parent = open_subdirectory(at, parts[k], "weights/" + parts[k], false);
      at = parent.get();
    }
    std::vector<uint8_t> bytes = read_regular_file(at, parts.back(), shown);
    check_weight_file(shown, bytes, offsets);
    model.weights.push_back({name, std::move(bytes)});
  }
  return model;
}

void write_model_folder(const std::string& folder, const std::string& mil_text,
                        const std::vector<mil::WeightFile>& weights) {
  // Every name is checked before anything is created, so a bad name leaves the folder untouched.
  for (const mil::WeightFile& file : weights) {
    if (!is_plain_weight_name(file.name)) fail("the weight name '" + file.name + "' would leave the folder");
  }
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) fail_errno("cannot create the folder " + folder);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("cannot open the folder " + folder);
  // model.mil goes first, so a weight file that fails later leaves the new text and any earlier
  // weight files already in place.
  write_file(dir.get(), "model.mil", mil_text.data(), mil_text.size(), "model.mil");
  if (weights.empty()) return;
  const Fd weights_dir = open_subdirectory(dir.get(), "weights", "weights/", true);
  for (const mil::WeightFile& file : weights) {
    const std::vector<std::string> parts = components(file.name);
    Fd parent;
    int at = weights_dir.get();
    std::string shown = "weights/";
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      shown += parts[k] + "/";
      parent = open_subdirectory(at, parts[k], shown, true);
      at = parent.get();
    }
    write_file(at, parts.back(), file.bytes.data(), file.bytes.size(), "weights/" + file.name);
  }
}

}  // namespace vorn::core
