// Model folders through the C API: save and load give the same program, and
// folders that are incomplete, malformed or point outside are refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// y = x + w + u, w from "w.bin" and u from "sub/u.bin".
std::string weight_program(const std::string& w_path = "@model_path/weights/w.bin") {
  // The default w_path yields the text that save writes as model.mil. The refusal cases pass other
  // paths in its place to build spoiled texts.
  return kHeader +
         "    func main<ios18>(tensor<fp16, [1, 2, 1, 16]> x) {\n"
         "        tensor<fp16, [1, 2, 1, 16]> w = const()[name=string(\"w\"), val=tensor<fp16, [1, 2, 1, 16]>"
         "(BLOBFILE(path=string(\"" + w_path + "\"), offset=uint64(64)))];\n"
         "        tensor<fp16, [1, 2, 1, 16]> u = const()[name=string(\"u\"), val=tensor<fp16, [1, 2, 1, 16]>"
         "(BLOBFILE(path=string(\"@model_path/weights/sub/u.bin\"), offset=uint64(64)))];\n"
         "        tensor<fp16, [1, 2, 1, 16]> t = add(x=x, y=w)[name=string(\"t\")];\n"
         "        tensor<fp16, [1, 2, 1, 16]> y = add(x=t, y=u)[name=string(\"y\")];\n"
         "    } -> (y);\n}\n";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, const std::string& bytes) {
  // Truncates first, so a shorter string replaces the file rather than overwriting its start.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class MilModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn_folder_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer that string::data() gives
    // since C++17.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    w_ = random_half(32, -2, 2, 11);
    u_ = random_half(32, -2, 2, 12);
    // "sub/u.bin" names a file in a subfolder of weights/, which the save below must create.
    const char* names[] = {"w.bin", "sub/u.bin"};
    const void* data[] = {w_.data(), u_.data()};
    // Each weight is 32 fp16 values, so 64 bytes, matching [1, 2, 1, 16].
    const size_t sizes[] = {64, 64};
    program_ = libvorn_mil_compile(weight_program().c_str(), names, data, sizes, 2);
    ASSERT_NE(program_, nullptr) << libvorn_last_error();
  }
  void TearDown() override {
    libvorn_mil_release(program_);
    fs::remove_all(root_);
  }

  std::vector<uint16_t> run(libvorn_mil_t* handle, const std::vector<uint16_t>& x) {
    // A fill pattern that stays in y if the named call does not write the output.
    std::vector<uint16_t> y(32, 0xFFFF);
    const libvorn_named_input_t in{"x", x.data(), 64};
    const libvorn_named_output_t out{"y", y.data(), 64};
    // Reports a failed run without stopping the test, so the caller's comparison still runs on the
    // filled y.
    EXPECT_EQ(libvorn_mil_execute_named(handle, &in, 1, &out, 1), LIBVORN_OK) << libvorn_last_error();
    return y;
  }

  fs::path root_;
  std::vector<uint16_t> w_, u_;
  libvorn_mil_t* program_ = nullptr;
};

TEST_F(MilModelFolder, SavedFolderLoadsToTheSameProgram) {
  const fs::path folder = root_ / "model";
  // The folder does not exist yet; save creates it along with weights/ and weights/sub/.
  ASSERT_EQ(libvorn_mil_save(program_, folder.c_str()), LIBVORN_OK) << libvorn_last_error();
  EXPECT_EQ(read_file(folder / "model.mil"), weight_program());
  const std::string w_file = read_file(folder / "weights" / "w.bin");
  // A 128-byte header and then the 64-byte payload, as in the compile-time weight file.
  ASSERT_EQ(w_file.size(), 128u + 64u);
  uint32_t sentinel;
  // The blob record starts at offset 64 and its first four bytes are the sentinel.
  std::memcpy(&sentinel, w_file.data() + 64, 4);
  EXPECT_EQ(sentinel, 0xDEADBEEFu);
  EXPECT_EQ(std::memcmp(w_file.data() + 128, w_.data(), 64), 0);
  EXPECT_TRUE(fs::is_regular_file(folder / "weights" / "sub" / "u.bin"));

  libvorn_mil_t* loaded = libvorn_mil_load(folder.c_str());
  ASSERT_NE(loaded, nullptr) << libvorn_last_error();
  EXPECT_EQ(libvorn_mil_num_inputs(loaded), 1);
  const std::vector<uint16_t> x = random_half(32, -4, 4, 13);
  const std::vector<uint16_t> y = run(loaded, x);
  // The loaded program and the one compiled in memory must give bit-for-bit equal outputs.
  EXPECT_EQ(y, run(program_, x));
  std::vector<double> want(32);
  for (size_t k = 0; k < 32; ++k) {
    // The program rounds after each addition.
    want[k] = half_to_float(float_to_half(half_to_float(x[k]) + half_to_float(w_[k]))) + half_to_float(u_[k]);
  }
  // Both tolerances allow for the last addition's rounding to fp16, which want leaves out.
  EXPECT_TRUE(close_to(y, want, 1e-3, 1e-3));
  // Saving into the same folder again replaces the files.
  EXPECT_EQ(libvorn_mil_save(loaded, folder.c_str()), LIBVORN_OK) << libvorn_last_error();
  libvorn_mil_release(loaded);
}

TEST_F(MilModelFolder, RefusesFoldersThatAreIncompleteMalformedOrPointOutside) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* message;
  };
  // Rewrites four bytes of a saved file in place. The fixed offsets used are 4 for the storage
  // version, 64 for the record sentinel and 72 for the record's data size.
  auto set_u32 = [](const fs::path& file, size_t at, uint32_t value) {
    std::string bytes = read_file(file);
    std::memcpy(bytes.data() + at, &value, 4);
    write_file(file, bytes);
  };
  // Each case saves a complete folder, spoils one part of it, and expects load to fail with a
  // message containing the given text.
  const std::vector<Case> cases = {
      {"no model.mil", [](const fs::path& f) { fs::remove(f / "model.mil"); }, "model.mil is missing"},
      {"a weight file missing", [](const fs::path& f) { fs::remove(f / "weights" / "sub" / "u.bin"); },
       "weights/sub/u.bin is missing"},
      {"no weights folder", [](const fs::path& f) { fs::remove_all(f / "weights"); }, "weights/ is missing"},
      {"a path with ..",
       [](const fs::path& f) { write_file(f / "model.mil", weight_program("@model_path/weights/../w.bin")); },
       "the weight path '@model_path/weights/../w.bin' does not name a file below"},
      {"an absolute path", [](const fs::path& f) { write_file(f / "model.mil", weight_program("/etc/passwd")); },
       "the weight path '/etc/passwd'"},
      {"a path beside weights/",
       [](const fs::path& f) { write_file(f / "model.mil", weight_program("@model_path/model.mil")); },
       "the weight path '@model_path/model.mil'"},
      {"a weight file linked outside",
       [&](const fs::path& f) {
         // The real file moves outside and a link takes its place, so the bytes stay valid and
         // only the link is refused.
         fs::rename(f / "weights" / "w.bin", outside / "w.bin");
         fs::create_symlink(outside / "w.bin", f / "weights" / "w.bin");
       },
       "weights/w.bin is a symbolic link"},
      {"weights/ linked outside",
       [&](const fs::path& f) {
         // The whole weights folder moves outside behind a directory link. The load is refused on
         // the link itself, whatever the moved folder holds.
         fs::rename(f / "weights", outside / "weights");
         fs::create_directory_symlink(outside / "weights", f / "weights");
       },
       "weights/ is not a directory"},
      {"a blob without its sentinel", [&](const fs::path& f) { set_u32(f / "weights" / "w.bin", 64, 0xDEADBEEE); },
       "weights/w.bin: the blob record at offset 64 lacks the 0xDEADBEEF sentinel"},
      {"a blob larger than its file", [&](const fs::path& f) { set_u32(f / "weights" / "w.bin", 72, 4096); },
       "weights/w.bin: the blob record at offset 64 places 4096 data bytes at offset 128"},
      {"a file shorter than its record",
       [](const fs::path& f) { write_file(f / "weights" / "w.bin", read_file(f / "weights" / "w.bin").substr(0, 100)); },
       "weights/w.bin: the blob record at offset 64 is not inside the file's 100 bytes"},
      {"a wrong storage version", [&](const fs::path& f) { set_u32(f / "weights" / "w.bin", 4, 3); },
       "weights/w.bin: storage format version 3, expected 2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh folder, so one case's damage cannot affect the next.
    const fs::path folder = root_ / ("case" + std::to_string(n++));
    ASSERT_EQ(libvorn_mil_save(program_, folder.c_str()), LIBVORN_OK) << libvorn_last_error();
    c.spoil(folder);
    EXPECT_EQ(libvorn_mil_load(folder.c_str()), nullptr);
    EXPECT_NE(std::string(libvorn_last_error()).find(c.message), std::string::npos) << libvorn_last_error();
    // Emptied after every case, so a file moved out by one link case does not linger into the
    // next.
    fs::remove_all(outside);
    fs::create_directories(outside);
  }
  // Null paths and missing folders are refused as well: load returns null, and save returns the
  // invalid-argument code.
  EXPECT_EQ(libvorn_mil_load(nullptr), nullptr);
  EXPECT_EQ(libvorn_mil_load((root_ / "nothing here").c_str()), nullptr);
  EXPECT_EQ(libvorn_mil_save(nullptr, root_.c_str()), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_mil_save(program_, nullptr), LIBVORN_ERR_INVALID);
}

TEST_F(MilModelFolder, SavingNeverWritesThroughALink) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim", "keep me");

  // model.mil linked to a file outside: the link is replaced, the file kept.
  const fs::path folder = root_ / "model";
  fs::create_directories(folder);
  // A link stands where model.mil belongs, before any save has happened.
  fs::create_symlink(outside / "victim", folder / "model.mil");
  ASSERT_EQ(libvorn_mil_save(program_, folder.c_str()), LIBVORN_OK) << libvorn_last_error();
  EXPECT_EQ(read_file(outside / "victim"), "keep me");
  // The link itself was replaced by a regular file, so the write did not go through it.
  EXPECT_FALSE(fs::is_symlink(folder / "model.mil"));
  EXPECT_EQ(read_file(folder / "model.mil"), weight_program());

  // weights/ linked to a folder outside: refused, nothing lands there.
  const fs::path second = root_ / "second";
  fs::create_directories(second);
  // Here weights/ is a link to the outside folder, which is refused as a runtime error.
  fs::create_directory_symlink(outside, second / "weights");
  EXPECT_EQ(libvorn_mil_save(program_, second.c_str()), LIBVORN_ERR_RUNTIME);
  EXPECT_NE(std::string(libvorn_last_error()).find("weights/ is not a directory"), std::string::npos)
      << libvorn_last_error();
  // Only the victim file remains outside, so the refused save wrote nothing there, not even a
  // partial weight file.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // A weight file linked outside is replaced by the real file.
  const fs::path third = root_ / "third";
  fs::create_directories(third / "weights");
  // weights/ is a real folder, but w.bin inside it is a link to the victim.
  fs::create_symlink(outside / "victim", third / "weights" / "w.bin");
  ASSERT_EQ(libvorn_mil_save(program_, third.c_str()), LIBVORN_OK) << libvorn_last_error();
  EXPECT_EQ(read_file(outside / "victim"), "keep me");
  // The new w.bin is the full 192-byte weight file and the victim still reads "keep me".
  EXPECT_EQ(read_file(third / "weights" / "w.bin").size(), 192u);
}

}  // namespace
}  // namespace vorn::test
