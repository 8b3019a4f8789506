// A golden fragment: the generator call and the record it must return, text
// byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "mil/fragments/fragments.h"

namespace vorn::mil::testing {

// One expected generator result: the name and the generator, then the fields that expect_golden
// compares with MilFragment's. An empty string marks no second input or no weight file.
struct GoldenCase {
  const char* name;
  std::function<MilFragment()> generate;
  std::string text;
  std::string input;
  std::string input2;
  std::string output;
  std::string weight_file;
  std::array<int32_t, 4> output_shape;
};

// Prints just the name, so when gtest names a parameter it shows the case and not the whole text.
inline std::ostream& operator<<(std::ostream& os, const GoldenCase& golden) {
  return os << golden.name;
}

inline std::string golden_name(const ::testing::TestParamInfo<GoldenCase>& info) {
  return info.param.name;
}

// Uses EXPECT rather than ASSERT, so every mismatching field is reported in one run.
inline void expect_golden(const GoldenCase& golden) {
  const MilFragment fragment = golden.generate();
  EXPECT_EQ(fragment.text, golden.text);
  EXPECT_EQ(fragment.input, golden.input);
  EXPECT_EQ(fragment.input2, golden.input2);
  EXPECT_EQ(fragment.output, golden.output);
  EXPECT_EQ(fragment.weight_file, golden.weight_file);
  EXPECT_EQ(fragment.output_shape, golden.output_shape);
}

}  // namespace vorn::mil::testing
