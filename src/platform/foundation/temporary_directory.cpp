/*
 * Creates, once per process, a private working directory below the temporary base and keeps a
 * descriptor and an exclusive flock on it for the life of the process. Before creating it,
 * leftover directories whose pid no longer exists and whose lock is free are removed, so a killed
 * process's files are cleaned up by the next one. Accessors return the cached path, descriptor or
 * error text.
 */
#include "platform/foundation/temporary_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/foundation/private_files.h"

namespace vorn::foundation {

namespace {

constexpr const char* kPrefix = "libvorn-";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX

struct PrivateDirectory {
  std::string path;
  int fd = -1;
  std::string error;
  pid_t owner = 0;
  // At exit the directory goes if it is empty; one still holding kept model
  // directories stays, and a later process's start-up removes it.
  ~PrivateDirectory() {
    // owner is compared with getpid() so that a forked child, running this destructor at its own
    // exit, does not remove its parent's directory. rmdir removes only an empty directory.
    if (fd >= 0 && owner == getpid()) rmdir(path.c_str());
  }
};

// "libvorn-<pid>-XXXXXX" gives the pid; 0 for any other name.
pid_t pid_in_name(const std::string& name) {
  const size_t prefix = std::strlen(kPrefix);
  if (name.compare(0, prefix, kPrefix) != 0) return 0;
  const size_t dash = name.find('-', prefix);
  // "libvorn-4242-a1B2c3" gives 4242. At most nine digits keeps stol within range, and
  // "libvorn-kept-4242-…" yields 0 because 'k' is not a digit, so kept directories are never
  // candidates.
  if (dash == std::string::npos || dash == prefix || dash - prefix > 9 || name.size() != dash + 1 + kRandomPart)
    return 0;
  for (size_t i = prefix; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return 0;
  return pid_t(std::stol(name.substr(prefix, dash - prefix)));
}

PrivateDirectory make_private_directory() {
  PrivateDirectory made;
  // secure_getenv ignores TMPDIR in a setuid or setgid process.
  const std::string base = temporary_base_from(secure_getenv("TMPDIR"));
  remove_abandoned_directories(base);
  std::string templ = base + kPrefix + (keep_temporary_files() ? "kept-" : "") + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    made.error = "cannot create a private directory in " + base + ": " + std::strerror(errno);
    return made;
  }
  const size_t slash = templ.rfind('/');
  FileDescriptor base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileDescriptor fd;
  // mkdtemp creates the directory with mode 0700. It is reopened here so that its owner and mode
  // are checked through a descriptor.
  if (base_fd) fd = open_private_directory(base_fd.get(), templ.substr(slash + 1), &made.error);
  if (!fd) {
    if (made.error.empty()) made.error = "cannot open " + base + ": " + std::strerror(errno);
    return made;
  }
  // Held until the process ends, however it ends.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    made.error = "cannot lock " + templ + ": " + std::strerror(errno);
    return made;
  }
  made.path = templ + "/";
  made.fd = fd.release();
  made.owner = getpid();
  return made;
}

const PrivateDirectory& private_directory() {
  // A function-local static is built on first use, once even with several threads.
  static const PrivateDirectory directory = make_private_directory();
  return directory;
}

}  // namespace

std::string temporary_directory() { return private_directory().path; }
int temporary_directory_fd() { return private_directory().fd; }
std::string temporary_directory_error() { return private_directory().error; }

bool parse_keep_setting(const char* value) {
  if (!value) return false;
  const std::string text = value;
  // The comparison is exact and case-sensitive, so "TRUE" or "on" leave keeping off.
  return text == "1" || text == "true" || text == "yes";
}

bool keep_temporary_files() {
  static const bool keep = parse_keep_setting(secure_getenv("VORN_KEEP_MODEL_DIRS"));
  return keep;
}

std::string temporary_base_from(const char* tmpdir) {
  struct stat st {};
  const bool fit = tmpdir && tmpdir[0] == '/' && stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode) &&
                   (st.st_uid == geteuid() || (st.st_mode & S_ISVTX));
  std::string base = fit ? tmpdir : "/tmp";
  if (base.back() != '/') base += '/';
  return base;
}

size_t remove_abandoned_directories(const std::string& base) {
  FileDescriptor base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  std::vector<std::string> candidates;
  {
    const int listing = fcntl(base_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) close(listing);
      return 0;
    }
    while (dirent* entry = readdir(dir))
      if (pid_in_name(entry->d_name) > 0) candidates.push_back(entry->d_name);
    closedir(dir);
  }
  size_t removed = 0;
  for (const std::string& name : candidates) {
    const pid_t pid = pid_in_name(name);
    // kill with signal 0 only probes. Success, or EPERM for another user's process, means the pid
    // exists, so only ESRCH lets removal go on.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to ask
    std::string ignored;
    FileDescriptor fd = open_private_directory(base_fd.get(), name, &ignored);
    // A lock still held means a process (perhaps in another pid namespace) uses it.
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The identity of the locked descriptor is passed, so removal happens only while the name
    // still leads to that directory.
    if (remove_directory_tree(base_fd.get(), name, identity_of(fd.get()))) ++removed;
  }
  return removed;
}

}  // namespace vorn::foundation
