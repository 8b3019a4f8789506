// Private files: nothing is created, written or read through a link, modes
// leave group and others out, a tree is removed only while it is the one that
// was made, and the temporary base is taken from TMPDIR only when it is fit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/private_files.h"
#include "platform/foundation/temporary_directory.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using foundation::FileDescriptor;

// Reads the whole file as raw bytes. A missing file gives an empty string, because the failed
// stream simply yields no characters.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so this reports the entry's own permission and special bits. The
// 07777 returned on failure never equals the 0700 or 0600 the tests expect, so a missing entry
// fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Each test gets a fresh private directory under the temporary base. It holds a file 'target' with
// known content and a symbolic link 'link' to it. Any test can then reread target to prove the
// link was never written through.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops with the module's own reason when no usable temporary base exists, since every later
    // step builds paths on it.
    ASSERT_FALSE(foundation::temporary_directory().empty()) << foundation::temporary_directory_error();
    name_ = "files_" + foundation::random_name(8);
    dir_ = foundation::create_private_directory(foundation::temporary_directory_fd(), name_, &error_);
    ASSERT_TRUE(dir_) << error_;
    // dir_ is the base for every relative call below, and path_ names the same directory for
    // std::filesystem checks. Plain concatenation works because the base ends in a slash, as the
    // "/tmp/" expectations below also show.
    path_ = foundation::temporary_directory() + name_;
    std::ofstream(path_ / "target") << "precious";
    fs::create_symlink(path_ / "target", path_ / "link");
  }
  // remove_all removes links themselves rather than what they point to, so cleanup stays inside
  // path_.
  void TearDown() override { fs::remove_all(path_); }
  std::string name_, error_;
  FileDescriptor dir_;
  fs::path path_;
};

TEST_F(PrivateFiles, NothingGoesThroughALink) {
  // The expected text shows that creation refuses any existing name, and a link to a file counts
  // as existing.
  EXPECT_FALSE(foundation::write_new_file(dir_.get(), "link", "x", 1, &error_));
  EXPECT_EQ(error_, "cannot create link: File exists");
  std::vector<uint8_t> bytes;
  // Opening refuses to follow the final link and reports the ELOOP message. 1 << 20 is only the
  // size ceiling here.
  EXPECT_FALSE(foundation::read_regular_file(dir_.get(), "link", 1 << 20, &bytes, &error_));
  EXPECT_EQ(error_, "cannot open link: Too many levels of symbolic links");
  // A link to the fixture's own private directory must still be refused.
  fs::create_directory_symlink(path_, path_ / "dirlink");
  EXPECT_FALSE(foundation::open_private_directory(dir_.get(), "dirlink", &error_));
  // None of the refused calls changed the file behind the link.
  EXPECT_EQ(read_text(path_ / "target"), "precious");

  // Replacing renames a fresh file over the link itself.
  ASSERT_TRUE(foundation::replace_file(dir_.get(), "link", "new", 3, &error_)) << error_;
  // The link entry is gone rather than written through, and target keeps its bytes.
  EXPECT_FALSE(fs::is_symlink(path_ / "link"));
  EXPECT_EQ(read_text(path_ / "link"), "new");
  EXPECT_EQ(read_text(path_ / "target"), "precious");
  ASSERT_TRUE(foundation::read_regular_file(dir_.get(), "link", 3, &bytes, &error_)) << error_;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
  // The size limit is inclusive: the 3-byte file passes a limit of 3 and fails a limit of 2. The
  // error names both numbers.
  EXPECT_FALSE(foundation::read_regular_file(dir_.get(), "link", 2, &bytes, &error_));
  EXPECT_EQ(error_, "link holds 3 bytes, more than the 2 allowed");
}

TEST_F(PrivateFiles, ModesLeaveGroupAndOthersOut) {
  // umask is process-wide, so it is restored right after the calls and before any ASSERT can
  // return early.
  const mode_t saved = umask(0);  // even a permissive umask changes nothing
  FileDescriptor sub = foundation::create_private_directory(dir_.get(), "sub", &error_);
  const bool written = foundation::write_new_file(dir_.get(), "sub/file", "x", 1, &error_) &&
                       foundation::replace_file(dir_.get(), "replaced", "y", 1, &error_);
  // The last argument lets the missing parents a and a/b be made. The a/b check below shows they
  // come out 0700.
  FileDescriptor nested = foundation::open_path_parent(dir_.get(), "a/b/c.bin", true, &error_);
  umask(saved);
  ASSERT_TRUE(sub && written && nested) << error_;
  EXPECT_EQ(mode_of(path_), 0700u);
  EXPECT_EQ(mode_of(path_ / "sub"), 0700u);
  EXPECT_EQ(mode_of(path_ / "sub/file"), 0600u);
  EXPECT_EQ(mode_of(path_ / "replaced"), 0600u);
  EXPECT_EQ(mode_of(path_ / "a/b"), 0700u);
  // The base itself must also be private to this user.
  EXPECT_EQ(mode_of(foundation::temporary_directory()), 0700u);

  // Adding group read and search makes the directory 0750. The next open must reject it and name
  // the owner and the mode.
  fs::permissions(path_ / "sub", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_FALSE(foundation::open_private_directory(dir_.get(), "sub", &error_));
  EXPECT_EQ(error_, "directory sub belongs to uid " + std::to_string(geteuid()) +
                        " with mode 0750, not to this user alone");
}

// A directory swapped in under the same name is not the one that was made.
TEST_F(PrivateFiles, TreeIsRemovedOnlyWhileItIsTheOneMade) {
  FileDescriptor made = foundation::create_private_directory(dir_.get(), "made", &error_);
  ASSERT_TRUE(made) << error_;
  // The identity is taken from the open descriptor at creation. Later lookups by name can then be
  // compared with what was really made.
  const foundation::FileIdentity identity = foundation::identity_of(made.get());
  ASSERT_TRUE(foundation::write_new_file(made.get(), "inside", "1", 1, &error_));
  // The original directory, holding 'inside', survives as 'moved', and a new directory now owns
  // the name 'made'.
  fs::rename(path_ / "made", path_ / "moved");
  fs::create_directory(path_ / "made");
  std::ofstream(path_ / "made" / "theirs") << "2";
  // The identity no longer matches, so the swapped-in directory is refused and its file survives.
  EXPECT_FALSE(foundation::remove_directory_tree(dir_.get(), "made", identity));
  EXPECT_TRUE(fs::exists(path_ / "made" / "theirs"));

  // The original is put back under its name and grown with nested directories and a link up to
  // path_. A walk that followed links would reach target.
  fs::remove_all(path_ / "made");
  fs::rename(path_ / "moved", path_ / "made");
  fs::create_directories(path_ / "made/deep/er");
  fs::create_directory_symlink(path_, path_ / "made/deep/back");  // removed as a link, not followed
  // With the identity matching again, the whole tree goes. Target's intact content shows the
  // 'back' link was unlinked, not descended into.
  EXPECT_TRUE(foundation::remove_directory_tree(dir_.get(), "made", identity));
  EXPECT_FALSE(fs::exists(path_ / "made"));
  EXPECT_EQ(read_text(path_ / "target"), "precious");
}

// temporary_base_from takes a TMPDIR value, or null when unset, and returns a base ending in a
// slash. It falls back to /tmp/ whenever the value is unfit.
TEST(TemporaryBase, TmpdirOnlyWhenAbsoluteExistingAndSafe) {
  const fs::path root = foundation::temporary_directory() + ("base_" + foundation::random_name(8));
  fs::create_directories(root / "own");
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* what;
    const char* tmpdir;
    std::string expected;
  };
  const std::string own = (root / "own").string();
  const std::string file = (root / "file").string();
  const std::string missing = (root / "missing").string();
  // Only an absolute path to an existing directory that is this user's own, or a sticky one,
  // yields itself. Every other row falls back.
  const Case cases[] = {
      {"unset", nullptr, "/tmp/"},
      {"empty", "", "/tmp/"},
      {"relative", "tmp", "/tmp/"},
      {"missing", missing.c_str(), "/tmp/"},
      {"a file", file.c_str(), "/tmp/"},
      {"own directory", own.c_str(), own + "/"},
      {"sticky directory", "/tmp", "/tmp/"},
  };
  for (const Case& c : cases) EXPECT_EQ(foundation::temporary_base_from(c.tmpdir), c.expected) << c.what;

  // The foreign-owner rows need root to chown and a 'nobody' account. Without them they are
  // skipped silently.
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() == 0 && nobody) {
    fs::create_directories(root / "theirs");
    ASSERT_EQ(chown((root / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // perms::all gives 0777: anyone may write, and another user owns it, so it is refused.
    fs::permissions(root / "theirs", fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(foundation::temporary_base_from((root / "theirs").c_str()), "/tmp/");  // theirs, not sticky
    // With the sticky bit added the mode becomes 01777, and the same foreign directory is
    // accepted.
    fs::permissions(root / "theirs", fs::perms::sticky_bit, fs::perm_options::add);
    EXPECT_EQ(foundation::temporary_base_from((root / "theirs").c_str()), (root / "theirs").string() + "/");
  }
  // The scratch tree sits directly in the temporary base, so it is removed here by hand.
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::test
