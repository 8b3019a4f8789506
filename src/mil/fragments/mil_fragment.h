// One graph node lowered to MIL: the statements that compute its output value
// and the names the program assembly needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vorn::mil {

struct MilFragment {
  std::string text;         // complete statement lines, each "        ...;\n"
  std::string input;        // the first input name, as passed
  std::string output;       // assigned by the last statement of text
  std::string input2;       // the second input name for multi-input generators, else empty
  std::string weight_file;  // the (first) weight file text references, else empty
  std::array<int32_t, 4> output_shape{1, 0, 1, 0};
};

}  // namespace vorn::mil
