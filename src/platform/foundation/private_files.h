// Files that only this user may see, reached through directory descriptors:
// directories created fresh with mode 0700 and opened without following a
// link, files created exclusively with mode 0600, removal of a tree only while
// it is still the directory that was created.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::foundation {

// An open descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Which file a descriptor was opened on, so that a name can be checked to
// still lead to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};
FileIdentity identity_of(int fd);

// Bytes from the system's random source (getrandom); throws when it fails.
void random_bytes(void* out, size_t size);
// `count` characters from [A-Za-z0-9], drawn from the system's random source.
std::string random_name(size_t count);

// Opens `name` below `parent` as a directory without following a link; fails
// unless this user owns it and no one else may enter it. Empty with *error set.
FileDescriptor open_private_directory(int parent, const std::string& name, std::string* error);
// Creates `name` below `parent` (it must not exist yet) with mode 0700, then
// opens it as open_private_directory does.
FileDescriptor create_private_directory(int parent, const std::string& name, std::string* error);
// The directory that holds the last component of a plain relative path
// ("weights/a/w.bin" gives "weights/a"): each level opened without following
// a link and owned by this user, and with `create` made (0700) when missing.
FileDescriptor open_path_parent(int directory, const std::string& relative, bool create, std::string* error);

// Creates the file (it must not exist) with mode 0600 and writes all of it.
bool write_new_file(int directory, const std::string& name, const void* data, size_t size, std::string* error);
// Writes a fresh file of a random name and renames it over `name`, so that
// readers see the old file or the new one and a link at `name` is replaced,
// never followed.
bool replace_file(int directory, const std::string& name, const void* data, size_t size, std::string* error);
// Reads a regular file, not through a link, of at most `limit` bytes.
bool read_regular_file(int directory, const std::string& name, uint64_t limit, std::vector<uint8_t>* bytes,
                       std::string* error);

// Removes everything inside the open directory, never following a link.
bool remove_contents(int directory);
// Removes `name` below `parent` and everything in it, but only while that name
// still leads to the directory `expected`.
bool remove_directory_tree(int parent, const std::string& name, const FileIdentity& expected);

}  // namespace vorn::foundation
