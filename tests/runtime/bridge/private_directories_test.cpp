// Model directories live in the process's private temporary directory: made
// fresh for this user alone, removed with their program however the
// environment changes meanwhile, and left by a killed process only until the
// next process starts.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "bridge_test_util.h"
#include "platform/foundation/private_files.h"
#include "platform/foundation/temporary_directory.h"
#include "runtime/model_directory.h"

extern char** environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using runtime::ane_last_error;

const std::string kRelu = mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y");

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) names.insert(entry.path().filename().string());
  return names;
}

// Everything at or below `root` that group or others may read or enter.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) found.push_back(p);
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return found;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The uid of "nobody", standing for another local user; 0 when this process
// cannot hand files to it.
uid_t other_user() {
  const passwd* nobody = getpwnam("nobody");
  return geteuid() == 0 && nobody ? nobody->pw_uid : 0;
}

// A fresh directory to serve as the temporary base of child processes.
fs::path fresh_base(const std::string& what) {
  std::string templ = foundation::temporary_base_from(std::getenv("TMPDIR")) + "vorn_" + what + "_XXXXXX";
  if (!mkdtemp(templ.data())) return {};
  return templ;
}

// Runs PrivateDirectoryChild.DISABLED_<test> of this binary in a new process
// (fresh process-wide state) with TMPDIR = base and the extra settings;
// returns its wait status and, through *pid, its process id.
int run_child(const std::string& test, const fs::path& base, const std::vector<std::string>& settings,
              pid_t* pid = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "VORN_", 5) != 0) env.push_back(*e);
  env.push_back("TMPDIR=" + base.string());
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=PrivateDirectoryChild.DISABLED_" + test,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  int status = -1;
  waitpid(child, &status, 0);
  if (pid) *pid = child;
  return status;
}

// The private directories ("libvorn-<pid>-XXXXXX") below a base.
std::set<std::string> private_directories(const fs::path& base) {
  std::set<std::string> found;
  for (const std::string& name : entries(base))
    if (name.rfind("libvorn-", 0) == 0) found.insert(name);
  return found;
}

TEST_F(BridgeTest, EverythingIsForThisUserAlone) {
  ProgramPtr program = compile(conv_program(16, 16, 16), {weight_file("w.bin", random_halves(256, 5)),
                                                          weight_file("sub/v.bin", random_halves(4, 6))});
  ASSERT_TRUE(program) << ane_last_error();
  const fs::path parent = foundation::temporary_directory();
  EXPECT_EQ(fs::path(program->model_dir).parent_path(), parent.parent_path());
  EXPECT_EQ(parent.parent_path().filename().string().rfind("libvorn-" + std::to_string(getpid()) + "-", 0), 0u)
      << parent;
  EXPECT_TRUE(fs::is_regular_file(fs::path(program->model_dir) / "weights/sub/v.bin"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(program->model_dir) / "model.hwx"));
  EXPECT_EQ(open_to_others(program->model_dir), std::vector<std::string>());
  struct stat st {};
  ASSERT_EQ(stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // 32 hexadecimal digits from the random source: nothing to predict.
  EXPECT_EQ(fs::path(program->model_dir).filename().string().find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(fs::path(program->model_dir).filename().string().size(), 32u);
}

// Someone else's directory at a model directory's name is never written to,
// read from or removed.
TEST_F(BridgeTest, ExistingDirectoryAtTheNameIsRefused) {
  const std::string name = "squatted_" + foundation::random_name(8);
  const fs::path squatted = foundation::temporary_directory() + name;
  fs::create_directory(squatted);
  std::ofstream(squatted / "model.hwx") << "theirs";
  if (uid_t other = other_user()) {
    ASSERT_EQ(chown(squatted.c_str(), other, other), 0);
  }

  runtime::OwnedDirectory made;
  std::string error;
  EXPECT_FALSE(runtime::create_model_directory(name, kRelu, {}, &made, &error));
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(read_text(squatted / "model.hwx"), "theirs");
  EXPECT_EQ(entries(squatted), std::set<std::string>{"model.hwx"});
  fs::remove_all(squatted);
}

// The directory is found again through the private directory made at the
// first compilation: a TMPDIR changed meanwhile neither leaks nor misplaces it.
TEST_F(BridgeTest, TmpdirChangedBeforeReleaseStillRemovesTheDirectory) {
  ProgramPtr program = compile(kRelu);
  ASSERT_TRUE(program) << ane_last_error();
  const std::string dir = program->model_dir;
  const fs::path elsewhere = fresh_base("elsewhere");
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved ? saved : "";
  setenv("TMPDIR", elsewhere.c_str(), 1);
  runtime::ane_release(program.p);
  program.p = nullptr;
  EXPECT_FALSE(fs::exists(dir));
  ProgramPtr next = compile(kRelu);
  ASSERT_TRUE(next) << ane_last_error();
  EXPECT_EQ(fs::path(next->model_dir).parent_path(), fs::path(dir).parent_path());
  EXPECT_TRUE(entries(elsewhere).empty());
  if (saved) setenv("TMPDIR", restore.c_str(), 1); else unsetenv("TMPDIR");
  fs::remove_all(elsewhere);
}

// A weight file that cannot be written fails the compilation with the
// reason, and nothing is left behind.
TEST_F(BridgeTest, UnwritableWeightFileIsReported) {
  const std::string too_long(256, 'w');  // one more than a file name may have
  const auto before = entries(foundation::temporary_directory());
  ProgramPtr program = compile(kRelu, {weight_file(too_long, {1, 2})});
  EXPECT_FALSE(program);
  const std::string error = ane_last_error();
  EXPECT_EQ(error.rfind("ane_compile_load: model directory " + foundation::temporary_directory(), 0), 0u) << error;
  EXPECT_NE(error.find(": weight file " + too_long + ": File name too long"),
            std::string::npos)
      << error;
  EXPECT_EQ(entries(foundation::temporary_directory()), before);
}

TEST(KeepSetting, OnlyPlainYesValuesKeep) {
  for (const char* yes : {"1", "true", "yes"}) EXPECT_TRUE(foundation::parse_keep_setting(yes)) << yes;
  for (const char* no : {"0", "false", "no", "", "TRUE", "yes ", "2", "on"})
    EXPECT_FALSE(foundation::parse_keep_setting(no)) << no;
  EXPECT_FALSE(foundation::parse_keep_setting(nullptr));
}

// The children that the tests below start, each in a process of its own.
TEST(PrivateDirectoryChild, DISABLED_CompileAndRelease) {
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  runtime::ane_release(runtime::ane_compile_load(kRelu, {}, "child"));
}

TEST(PrivateDirectoryChild, DISABLED_CompileThenDie) {
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  ASSERT_NE(runtime::ane_compile_load(kRelu, {}, "child"), nullptr);
  raise(std::atoi(std::getenv("VORN_TEST_SIGNAL")));
}

TEST(PrivateDirectoryChild, DISABLED_StartUp) { ASSERT_FALSE(foundation::temporary_directory().empty()); }

TEST(PrivateDirectories, KeptOnlyWhenTheSettingSaysSo) {
  const fs::path base = fresh_base("keep");
  ASSERT_FALSE(base.empty());
  for (const char* value : {"false", "yes"}) {
    SCOPED_TRACE(value);
    const int status = run_child("CompileAndRelease", base, {std::string("VORN_KEEP_MODEL_DIRS=") + value});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The kept program's directory holds its model directory and is named
  // apart, so that no later start-up removes it; the other one went empty at
  // exit and was removed.
  const auto left = private_directories(base);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->rfind("libvorn-kept-", 0), 0u) << *left.begin();
  ASSERT_EQ(run_child("StartUp", base, {}), 0);
  EXPECT_EQ(private_directories(base), left);
  const auto models = entries(base / *left.begin());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(base / *left.begin() / *models.begin() / "model.mil"));
  fs::remove_all(base);
}

TEST(PrivateDirectories, AbandonedOnesGoAtTheNextStartUp) {
  const fs::path base = fresh_base("abandoned");
  ASSERT_FALSE(base.empty());
  // Each child leaves its directory with a model directory inside; the
  // second one's start-up removes what the first one left.
  pid_t dead = 0;
  std::set<std::string> before;
  for (int signal : {SIGKILL, SIGTERM}) {
    const int status = run_child("CompileThenDie", base, {"VORN_TEST_SIGNAL=" + std::to_string(signal)}, &dead);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    const auto abandoned = private_directories(base);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned.begin()->rfind("libvorn-" + std::to_string(dead) + "-", 0), 0u) << *abandoned.begin();
    EXPECT_EQ(entries(base / *abandoned.begin()).size(), 1u);
    EXPECT_NE(abandoned, before);
    before = abandoned;
  }

  // What must stay: a live process's, one whose lock is held, another user's,
  // a link, and names of another shape.
  const std::string prefix = "libvorn-" + std::to_string(dead) + "-";
  std::set<std::string> kept = {"libvorn-" + std::to_string(getpid()) + "-Alive1", prefix + "Locked",
                                prefix + "Short", "libvorn-x" + std::to_string(dead) + "-Shaped", prefix + "Link01"};
  for (const std::string& name : kept) {
    if (name == prefix + "Link01") continue;
    fs::create_directory(base / name);
    fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::create_directory_symlink(base / (prefix + "Locked"), base / (prefix + "Link01"));
  foundation::FileDescriptor locked(open((base / (prefix + "Locked")).c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(flock(locked.get(), LOCK_EX), 0);
  if (uid_t other = other_user()) {
    kept.insert(prefix + "Others");
    fs::create_directory(base / (prefix + "Others"));
    fs::permissions(base / (prefix + "Others"), fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(chown((base / (prefix + "Others")).c_str(), other, other), 0);
  }

  const int status = run_child("StartUp", base, {});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<std::string> left = entries(base);
  EXPECT_EQ(left, kept);
  fs::remove_all(base);
}

}  // namespace
}  // namespace vorn::test
