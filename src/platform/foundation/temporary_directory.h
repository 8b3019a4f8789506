// NSTemporaryDirectory() for this process: a directory of its own that only
// its user may enter, made on first use inside the temporary base (TMPDIR when
// it is fit, else /tmp) and named "libvorn-<pid>-XXXXXX". The process holds a
// lock on it while it runs, so that a later process can tell a directory left
// behind by one that was killed from one still in use. With the keep setting
// (VORN_KEEP_MODEL_DIRS) it is named "libvorn-kept-<pid>-XXXXXX" instead and
// is never removed by another process.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::foundation {

// The private directory, ending in '/'; empty when it could not be made
// (temporary_directory_error() says why). Read once: later changes of TMPDIR
// do not move it.
std::string temporary_directory();
// A descriptor of that directory, open for the life of the process; -1 when
// it could not be made.
int temporary_directory_fd();
std::string temporary_directory_error();

// True when VORN_KEEP_MODEL_DIRS is "1", "true" or "yes": what is made in the
// private directory is then left on disk for inspection. Read once.
bool keep_temporary_files();
bool parse_keep_setting(const char* value);

// Where private directories are made: `tmpdir` when it is an absolute path to
// an existing directory that this user owns or that is sticky, else "/tmp".
// Always ends in '/'.
std::string temporary_base_from(const char* tmpdir);

// Removes, below `base`, the private directories of processes that are no
// longer running: a name "libvorn-<pid>-XXXXXX", a directory that this user
// owns and no one else may enter, a process id that no process has, and no
// lock held on it. Everything else is left alone. Returns how many went.
size_t remove_abandoned_directories(const std::string& base);

}  // namespace vorn::foundation
