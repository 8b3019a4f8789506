/*
 * Gives private, descriptor-relative file handling: directories are opened with openat from a
 * parent descriptor, never through a link, and accepted only when owned by the effective user.
 * create_private_directory and open_path_parent make and open directory levels, and
 * write_new_file, replace_file and read_regular_file then work inside the returned descriptor.
 * Removal walks a tree by descriptor and, in remove_directory_tree, first compares the directory's
 * device and inode with those recorded by identity_of. Failures come back as false or an empty
 * FileDescriptor, with the text in the optional error string.
 */
#include "platform/foundation/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vorn::foundation {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDeepestTree = 64;  // model directories and bundles are two or three levels deep

// Always returns false, so a caller can fail with a message in one statement; a null `error` just
// drops the text.
bool set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Leaves errno as the failed call set it, for callers that look at it.
std::string errno_text(const std::string& what, const std::string& name) {
  // strerror and the string concatenation may disturb errno, so it is read first and put back
  // afterwards.
  const int saved = errno;
  std::string text = what + " " + name + ": " + std::strerror(saved);
  errno = saved;
  return text;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // A write of zero bytes is treated as failure instead of retried, so the loop cannot spin
    // forever.
    const ssize_t written = write(fd, at, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    size -= size_t(written);
  }
  return true;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, moving a descriptor into itself would close it and then keep the closed
  // number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileIdentity identity_of(int fd) {
  struct stat st {};
  // On failure the identity is {0, 0}, which a later comparison sees as a different file.
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

void random_bytes(void* out, size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // Failure of the random source is an exception, not an error string.
    if (got <= 0) throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    at += got;
    size -= size_t(got);
  }
}

std::string random_name(size_t count) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  while (name.size() < count) {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    // 248 = 4 x 62: bytes above it would favour the first letters.
    for (size_t i = 0; i < sizeof bytes && name.size() < count; ++i)
      if (bytes[i] < 248) name += kAlphabet[bytes[i] % 62];
  }
  return name;
}

namespace {
FileDescriptor open_directory_of_user(int parent, const std::string& name, mode_t refused_bits, std::string* error) {
  // kDirectoryFlags includes O_NOFOLLOW, so a symbolic link at `name` fails here instead of being
  // entered.
  FileDescriptor fd(openat(parent, name.c_str(), kDirectoryFlags));
  if (!fd) {
    set_error(error, errno_text("cannot open directory", name));
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    set_error(error, errno_text("cannot inspect directory", name));
    return {};
  }
  // Top-level callers pass refused_bits 077, so any group or other permission refuses the
  // directory; a mode of 0755 would be reported as "0755". Levels inside a directory already
  // checked pass 0, and only the owner is compared.
  if (st.st_uid != geteuid() || (st.st_mode & refused_bits) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    set_error(error, "directory " + name + " belongs to uid " + std::to_string(st.st_uid) + " with mode " + mode +
                         ", not to this user alone");
    return {};
  }
  return fd;
}
}  // namespace

FileDescriptor open_private_directory(int parent, const std::string& name, std::string* error) {
  return open_directory_of_user(parent, name, 077, error);
}

FileDescriptor create_private_directory(int parent, const std::string& name, std::string* error) {
  // mkdirat fails with EEXIST on an existing name, so this never adopts a directory someone else
  // prepared; the reopen then checks owner and mode.
  if (mkdirat(parent, name.c_str(), 0700) != 0) {
    set_error(error, errno_text("cannot create directory", name));
    return {};
  }
  return open_private_directory(parent, name, error);
}

FileDescriptor open_path_parent(int directory, const std::string& relative, bool create, std::string* error) {
  // The walk starts on a duplicate, so the caller's descriptor stays open and the result is owned
  // separately. A path with no slash returns this duplicate itself.
  FileDescriptor current(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current) {
    set_error(error, errno_text("cannot duplicate descriptor of", relative));
    return {};
  }
  size_t start = 0;
  // For "weights/a/w.bin" the loop opens "weights", then "a", and stops; the text after the last
  // slash is left to the caller.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
    const std::string part = relative.substr(start, slash - start);
    // EEXIST is accepted so existing levels are reused, but they still pass the ownership check
    // below.
    if (create && mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      set_error(error, errno_text("cannot create directory", relative.substr(0, slash)));
      return {};
    }
    // Inside a private directory, only the owner matters.
    current = open_directory_of_user(current.get(), part, 0, error);
    if (!current) return {};
    start = slash + 1;
  }
  return current;
}

bool write_new_file(int directory, const std::string& name, const void* data, size_t size, std::string* error) {
  FileDescriptor fd(openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return set_error(error, errno_text("cannot create", name));
  if (!write_all(fd.get(), data, size)) return set_error(error, errno_text("cannot write", name));
  // close is checked because a write error may be reported only when the file is closed.
  if (close(fd.release()) != 0) return set_error(error, errno_text("cannot write", name));
  return true;
}

bool replace_file(int directory, const std::string& name, const void* data, size_t size, std::string* error) {
  const size_t slash = name.rfind('/');
  // The temporary file sits in the same directory as the target, so "weights/a/w.bin" uses
  // "weights/a/.new-" plus 12 random characters and renameat stays within one directory.
  const std::string temporary =
      (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + ".new-" + random_name(12);
  if (!write_new_file(directory, temporary, data, size, error)) {
    // This removes a partly written temporary file so that no ".new-" file is left behind.
    unlinkat(directory, temporary.c_str(), 0);
    return false;
  }
  if (renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    set_error(error, errno_text("cannot replace", name));
    unlinkat(directory, temporary.c_str(), 0);
    return false;
  }
  return true;
}

bool read_regular_file(int directory, const std::string& name, uint64_t limit, std::vector<uint8_t>* bytes,
                       std::string* error) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer before the S_ISREG check can reject
  // it.
  FileDescriptor fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return set_error(error, errno_text("cannot open", name));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return set_error(error, errno_text("cannot inspect", name));
  if (!S_ISREG(st.st_mode)) return set_error(error, name + " is not a regular file");
  if (uint64_t(st.st_size) > limit) {
    return set_error(error, name + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                                std::to_string(limit) + " allowed");
  }
  // Only the size seen by fstat is read, so bytes appended afterwards are ignored.
  bytes->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t got = read(fd.get(), bytes->data() + done, bytes->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return set_error(error, errno_text("cannot read", name));
    if (got == 0) return set_error(error, name + " became shorter while it was read");
    done += size_t(got);
  }
  return true;
}

namespace {
bool remove_contents_at(int directory, int depth) {
  // The depth limit stops the recursion at 64 levels, and the whole removal then reports failure.
  if (depth > kDeepestTree) return false;
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // is listed and `directory` stays open for the unlinkat calls.
  const int listing = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return false;
  }
  bool ok = true;
  // All names are gathered before anything is removed, so deleting entries does not disturb the
  // readdir walk.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor sub(openat(directory, name.c_str(), kDirectoryFlags));
      // `&& ok` comes last so that every recursion and unlink still runs after an earlier failure.
      ok = sub && remove_contents_at(sub.get(), depth + 1) && ok;
      // The removal of the subdirectory is attempted even when emptying it failed; it then fails
      // because the directory is not empty.
      ok = unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
      ok = unlinkat(directory, name.c_str(), 0) == 0 && ok;
    }
  }
  return ok;
}
}  // namespace

bool remove_contents(int directory) { return remove_contents_at(directory, 0); }

bool remove_directory_tree(int parent, const std::string& name, const FileIdentity& expected) {
  FileDescriptor fd(openat(parent, name.c_str(), kDirectoryFlags));
  // The directory is opened without following a link and must match `expected`, so a name now
  // leading to another directory is left alone.
  if (!fd || !(identity_of(fd.get()) == expected)) return false;
  const bool emptied = remove_contents(fd.get());
  // The directory is unlinked even when emptying it failed, and the result is true only when both
  // steps succeeded.
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

}  // namespace vorn::foundation
