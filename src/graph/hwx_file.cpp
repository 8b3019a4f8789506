/*
 * Reads, finds and rewrites compiled program files held as byte vectors. find_hwx returns a file
 * read whole only when is_program_file accepts its size and magic, and read_hwx_params takes an
 * activation's words from fixed offsets. patch_hwx writes another activation's words into a copy.
 * When the code length differs, it also moves the block after the code and every header word that
 * points at it.
 */
#include "graph/hwx_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace libvorn::graph {

namespace {

namespace fs = std::filesystem;

// Where the words live.
constexpr size_t kParamOffsets[4] = {0x4010, 0x4030, 0x404C, 0x405C};
constexpr size_t kCodeLengthField = 0x208;
constexpr size_t kBlockAddressField = 0x250;
constexpr size_t kBlockPositionField = 0x260;
constexpr size_t kCodeWordsField = 0xAE4;
constexpr uint64_t kCodeStart = 0x4000;
constexpr uint64_t kBlockBytes = 0x4000;
constexpr uint64_t kBlockAddressBase = 0x30004000;
// The scan's last 8-byte read, at 16376, ends at 16384, which is kCodeStart. kHwxMinimumBytes
// reaches exactly the end of the highest fixed field, 0x405C plus 4.
constexpr size_t kHeaderScanStart = 32, kHeaderScanLast = 16376;

// There is no bounds check, so callers keep at + sizeof(T) inside the buffer; memcpy allows the
// fixed offsets to be unaligned.
template <class T>
T load(const std::vector<uint8_t>& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void store(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

bool is_program_file(const std::vector<uint8_t>& b) {
  return b.size() >= kHwxMinimumBytes && load<uint32_t>(b, 0) == kHwxMagic;
}

// The block sits right after the code, at a 64-byte boundary.
uint64_t block_position(uint32_t code_length) { return (uint64_t(code_length) + 0x403F) & 0x1FFFFFFC0ull; }

std::vector<uint8_t> read_whole(const fs::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return {};
  const long length = std::ftell(file.get());
  if (length <= 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return {};
  return bytes;
}

}  // namespace

HwxParams read_hwx_params(const std::vector<uint8_t>& file) {
  HwxParams p;
  if (file.size() < kHwxMinimumBytes) return p;
  p.p0 = load<uint32_t>(file, kParamOffsets[0]);
  p.p1 = load<uint32_t>(file, kParamOffsets[1]);
  p.p2 = load<uint32_t>(file, kParamOffsets[2]);
  p.p3 = load<uint32_t>(file, kParamOffsets[3]);
  // The header keeps the code length in bytes, so 400 bytes give p4 = 100.
  p.p4 = uint32_t(load<uint64_t>(file, kCodeLengthField) / 4);
  return p;
}

// Only the first ".hwx" file met is read. If it fails the check, the result is empty and no later
// file is tried; an iterator error, such as a missing directory, also gives an empty result.
std::vector<uint8_t> find_hwx(const std::string& directory) {
  std::error_code code;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, code), end;
  for (; !code && it != end; it.increment(code)) {
    std::error_code ignored;
    if (it->path().extension() != ".hwx" || !fs::is_regular_file(it->path(), ignored)) continue;
    std::vector<uint8_t> bytes = read_whole(it->path());
    return is_program_file(bytes) ? bytes : std::vector<uint8_t>();
  }
  return {};
}

std::vector<uint8_t> patch_hwx(std::vector<uint8_t> b, const HwxParams& P, const HwxParams& F) {
  if (!is_program_file(b)) return b;
  const uint32_t words[4] = {P.p0, P.p1, P.p2, P.p3};
  for (size_t k = 0; k < 4; ++k) store<uint32_t>(b, kParamOffsets[k], words[k]);
  if (P.p4 == F.p4) return b;

  // Example: F.p4 = 100 and P.p4 = 50 give lengths 400 and 200. The block then moves from 16832 to
  // 16640, the 64-byte boundaries after 0x4000 + 400 and 0x4000 + 200.
  const uint32_t old_len = 4 * F.p4, new_len = 4 * P.p4;
  const uint64_t old_pos = block_position(old_len), new_pos = block_position(new_len);
  std::vector<uint8_t> block;
  // The old block is saved before any write. It stays empty when the file ends before the whole
  // block, and then nothing is moved.
  if (old_pos + kBlockBytes <= b.size()) block.assign(b.begin() + old_pos, b.begin() + old_pos + kBlockBytes);
  if (b.size() < new_pos + kBlockBytes) b.resize(new_pos + kBlockBytes, 0);
  if (new_len < old_len) {
    const uint64_t from = kCodeStart + new_len, to = std::min<uint64_t>(kCodeStart + old_len, b.size());
    if (from < to) std::fill(b.begin() + from, b.begin() + to, 0);
  }
  if (old_pos != new_pos && !block.empty()) {
    std::fill(b.begin() + old_pos, b.begin() + old_pos + kBlockBytes, 0);
    std::copy(block.begin(), block.end(), b.begin() + new_pos);
  }
  store<uint64_t>(b, kCodeLengthField, new_len);
  store<uint64_t>(b, kBlockAddressField, new_pos + kBlockAddressBase);
  store<uint32_t>(b, kBlockPositionField, uint32_t(new_pos));
  // Other header words that point at the block move with it.
  for (size_t i = kHeaderScanStart; i <= kHeaderScanLast;) {
    // Every byte position is tried, not only 8-byte aligned ones, and after a match the scan steps
    // past the rewritten word.
    if (load<uint64_t>(b, i) == old_pos + kBlockAddressBase) {
      store<uint64_t>(b, i, new_pos + kBlockAddressBase);
      i += 8;
    } else {
      ++i;
    }
  }
  store<uint32_t>(b, kCodeWordsField, P.p4);
  return b;
}

}  // namespace libvorn::graph
