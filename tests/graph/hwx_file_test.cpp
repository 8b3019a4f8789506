// find_hwx and patch_hwx at the byte level, on files built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/hwx_file.h"

namespace libvorn::graph {
namespace {

namespace fs = std::filesystem;

// Copies the bytes of v into b at offset at in host byte order; memcpy allows unaligned offsets
// such as 0x4C, and the caller must keep at + sizeof(T) within b.
template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T get(const std::vector<uint8_t>& b, size_t at) {
  // Left uninitialised on purpose: memcpy fills every byte before the return, under the same
  // bounds rule as put.
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// A file whose code is `code_length` bytes of 0xC1 followed by a 16 KiB
// block of a recognisable pattern, with the header words locating it and one
// more header word (at 0x300) that points at the block.
std::vector<uint8_t> program_file(uint32_t code_length) {
  // The block starts after the code, which begins at 0x4000, rounded up to a multiple of 64: a
  // code length of 0x100 gives (0x4100 + 0x3F) & ~63 = 0x4100, and 0x104 gives 0x4143 & ~63 =
  // 0x4140.
  const uint64_t block = (uint64_t(code_length) + 0x403F) & ~uint64_t(63);
  std::vector<uint8_t> b(block + 0x4000, 0);
  // The tag word that find_hwx and patch_hwx check before they accept a file.
  put<uint32_t>(b, 0, 0xBEEFFACE);
  put<uint64_t>(b, 0x208, code_length);
  // This word and the one at 0x300 hold the block offset plus 0x30004000, so 0x4140 is stored as
  // 0x30008140.
  put<uint64_t>(b, 0x250, block + 0x30004000);
  put<uint32_t>(b, 0x260, uint32_t(block));
  put<uint64_t>(b, 0x300, block + 0x30004000);
  // The code length in 4-byte words, which read_hwx_params returns as p4: 0x104 / 4 = 0x41.
  put<uint32_t>(b, 0xAE4, code_length / 4);
  std::fill(b.begin() + 0x4000, b.begin() + 0x4000 + code_length, 0xC1);
  // Multiplying by 7 and adding 1 gives each offset in a 256-byte run a different value, so a
  // block copied to the wrong offset no longer compares equal.
  for (uint64_t i = 0; i < 0x4000; ++i) b[block + i] = uint8_t(i * 7 + 1);
  return b;
}

// Each test gets a temporary directory named after the test, emptied before the test runs and
// removed afterwards.
class HwxDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hwx_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Parent directories are created first so that nested paths such as "sub/model.hwx" can be
  // written.
  void write(const std::string& relative, const std::vector<uint8_t>& bytes) {
    fs::create_directories((dir_ / relative).parent_path());
    // The ofstream is a temporary, so it is closed at the end of this statement and the file is
    // complete before find_hwx reads it.
    std::ofstream(dir_ / relative, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  fs::path dir_;
};

// A directory named x.hwx, an upper-case X.HWX and a .mil file must all be skipped, the search
// must reach a subdirectory, and a missing root must give an empty result instead of an error.
TEST_F(HwxDirectory, FindsOnlyAWholeRegularLowerCaseHwxFile) {
  std::vector<uint8_t> valid = program_file(0x100);
  fs::create_directories(dir_ / "x.hwx");
  write("X.HWX", valid);
  write("model.mil", valid);
  EXPECT_TRUE(find_hwx(dir_.string()).empty());
  write("sub/model.hwx", valid);
  EXPECT_EQ(find_hwx(dir_.string()), valid);
  EXPECT_TRUE(find_hwx((dir_ / "missing").string()).empty());
}

// 16480 bytes is 0x4060, which is 0x405C + 4, the end of the highest parameter word, so a file one
// byte shorter is refused.
TEST_F(HwxDirectory, RejectsShortOrUntaggedFiles) {
  std::vector<uint8_t> tagged(16479, 0);
  put<uint32_t>(tagged, 0, 0xBEEFFACE);
  write("model.hwx", tagged);
  EXPECT_TRUE(find_hwx(dir_.string()).empty());
  tagged.push_back(0);  // 16480 bytes: long enough
  write("model.hwx", tagged);
  EXPECT_EQ(find_hwx(dir_.string()), tagged);
  // The tag with its halves swapped must fail the check.
  put<uint32_t>(tagged, 0, 0xFACEBEEF);
  write("model.hwx", tagged);
  EXPECT_TRUE(find_hwx(dir_.string()).empty());
}

// The four parameter words sit inside the code region that starts at 0x4000; p4 is the word at
// 0xAE4.
TEST(HwxParamsTest, ReadsTheFourWordsAndTheCodeLengthInWords) {
  std::vector<uint8_t> b = program_file(0x104);
  put<uint32_t>(b, 0x4010, 11);
  put<uint32_t>(b, 0x4030, 22);
  put<uint32_t>(b, 0x404C, 33);
  put<uint32_t>(b, 0x405C, 44);
  HwxParams p = read_hwx_params(b);
  EXPECT_EQ(std::vector<uint32_t>({p.p0, p.p1, p.p2, p.p3, p.p4}), std::vector<uint32_t>({11, 22, 33, 44, 0x41}));
  // A buffer one byte too short gives all zeros even though every byte is 0xFF, so nothing is read
  // from it.
  HwxParams none = read_hwx_params(std::vector<uint8_t>(16479, 0xFF));
  EXPECT_EQ(std::vector<uint32_t>({none.p0, none.p1, none.p2, none.p3, none.p4}), std::vector<uint32_t>(5, 0));
}

TEST(PatchHwx, LeavesShortOrUntaggedFilesAlone) {
  // The third argument is the parameter set the file is taken to hold now; the other tests pass
  // read_hwx_params(original) there.
  HwxParams P{1, 2, 3, 4, 0x41}, F{0, 0, 0, 0, 0x40};
  std::vector<uint8_t> short_file(16479, 0);
  put<uint32_t>(short_file, 0, 0xBEEFFACE);
  EXPECT_EQ(patch_hwx(short_file, P, F), short_file);
  std::vector<uint8_t> untagged = program_file(0x100);
  put<uint32_t>(untagged, 0, 0);
  EXPECT_EQ(patch_hwx(untagged, P, F), untagged);
}

// p4 stays 0x40, the current code length in words, so the block stays where it is and only the
// four words change.
TEST(PatchHwx, SameCodeLengthWritesOnlyTheFourWords) {
  const std::vector<uint8_t> original = program_file(0x100);
  std::vector<uint8_t> expected = original;
  put<uint32_t>(expected, 0x4010, 0xA0);
  put<uint32_t>(expected, 0x4030, 0xA1);
  put<uint32_t>(expected, 0x404C, 0xA2);
  put<uint32_t>(expected, 0x405C, 0xA3);
  EXPECT_EQ(patch_hwx(original, {0xA0, 0xA1, 0xA2, 0xA3, 0x40}, read_hwx_params(original)), expected);
}

TEST(PatchHwx, LongerCodeMovesTheBlockAndEveryWordThatLocatesIt) {
  // Code 0x100 bytes puts the block at 0x4100; 0x104 bytes at 0x4140.
  const std::vector<uint8_t> original = program_file(0x100);
  // The file grows by 0x40 bytes. The code area 0x4100..0x413F stays zero, so the four new code
  // bytes are zero.
  std::vector<uint8_t> expected(0x4140 + 0x4000, 0);
  std::copy(original.begin(), original.begin() + 0x4100, expected.begin());
  std::copy(original.begin() + 0x4100, original.end(), expected.begin() + 0x4140);
  put<uint32_t>(expected, 0x4010, 5);
  put<uint32_t>(expected, 0x4030, 6);
  put<uint32_t>(expected, 0x404C, 7);
  put<uint32_t>(expected, 0x405C, 8);
  put<uint64_t>(expected, 0x208, 0x104);
  put<uint64_t>(expected, 0x250, 0x30008140);
  put<uint32_t>(expected, 0x260, 0x4140);
  put<uint64_t>(expected, 0x300, 0x30008140);
  put<uint32_t>(expected, 0xAE4, 0x41);
  std::vector<uint8_t> patched = patch_hwx(original, {5, 6, 7, 8, 0x41}, read_hwx_params(original));
  // Sizes are checked first, and == is used in place of EXPECT_EQ so that a failure does not print
  // two 32 KiB vectors.
  ASSERT_EQ(patched.size(), expected.size());
  EXPECT_TRUE(patched == expected);
}

TEST(PatchHwx, ShorterCodeClearsTheTailAndMovesTheBlockBack) {
  const std::vector<uint8_t> original = program_file(0x104);  // block at 0x4140
  // The file keeps its size. The block moves back 0x40 bytes, over the last four code bytes at
  // 0x4100, and the final 0x40 bytes become zero.
  std::vector<uint8_t> expected(original.size(), 0);
  std::copy(original.begin(), original.begin() + 0x4100, expected.begin());
  std::copy(original.begin() + 0x4140, original.end(), expected.begin() + 0x4100);
  put<uint32_t>(expected, 0x4010, 0);
  put<uint32_t>(expected, 0x4030, 0);
  put<uint32_t>(expected, 0x404C, 0);
  put<uint32_t>(expected, 0x405C, 0);
  put<uint64_t>(expected, 0x208, 0x100);
  put<uint64_t>(expected, 0x250, 0x30008100);
  put<uint32_t>(expected, 0x260, 0x4100);
  put<uint64_t>(expected, 0x300, 0x30008100);
  put<uint32_t>(expected, 0xAE4, 0x40);
  std::vector<uint8_t> patched = patch_hwx(original, {0, 0, 0, 0, 0x40}, read_hwx_params(original));
  EXPECT_TRUE(patched == expected);
  // A direct check that the first block word now sits at 0x4100.
  EXPECT_EQ(get<uint32_t>(patched, 0x4100), get<uint32_t>(original, 0x4140));
}

}  // namespace
}  // namespace libvorn::graph
