// Compiled program files (".hwx") of single activations: finding the one a
// compilation left behind, reading the words that describe the activation,
// and rewriting a file to compute another activation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace libvorn::graph {

inline constexpr uint32_t kHwxMagic = 0xBEEFFACE;
inline constexpr size_t kHwxMinimumBytes = 16480;

// The activation's four parameter words and its code length in words.
struct HwxParams {
  uint32_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  uint32_t p4 = 0;
};

// All zero for a file shorter than kHwxMinimumBytes.
HwxParams read_hwx_params(const std::vector<uint8_t>& file);

// The first regular file named "*.hwx" below the directory, in walk order,
// when it is whole, at least kHwxMinimumBytes long and starts with kHwxMagic;
// empty otherwise.
std::vector<uint8_t> find_hwx(const std::string& directory);

// The file rewritten for the activation P, where F are the file's own words:
// the parameter words replaced and, when the code length differs, the block
// after the code moved and every header word that locates it updated. A file
// too short or without the magic comes back unchanged.
std::vector<uint8_t> patch_hwx(std::vector<uint8_t> file, const HwxParams& P, const HwxParams& F);

}  // namespace libvorn::graph
