// Shared by the fragment generators: the shape check on [1, C, 1, S] and the
// expansion of statement templates whose {word} placeholders name values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mil/fragments/mil_fragment.h"

namespace vorn::mil::detail {

// The shape check of [1, c, 1, s]; throws std::invalid_argument ("ANE: ...").
// Takes 64-bit values so that callers can pass products that must not wrap.
void check_fragment_shape(int64_t c, int64_t s);

// "tensor<fp16, [1, {c}, 1, {s}]>" and "tensor<bool, [1, {c}, 1, {s}]>".
std::string fp16_type(int64_t c, int64_t s);
std::string bool_type(int64_t c, int64_t s);

// Appends statement templates to a fragment's text. Binds {P} (the output name
// and "_") and {out} on construction; the generator binds the rest.
class FragmentText {
 public:
  explicit FragmentText(const std::string& out);

  FragmentText& bind(std::string_view key, std::string value);
  // Throws std::logic_error on a placeholder that has no binding.
  FragmentText& line(std::string_view line_template);
  template <size_t N>
  FragmentText& lines(const char* const (&line_templates)[N]) {
    for (const char* line_template : line_templates) line(line_template);
    return *this;
  }
  const std::string& prefix() const { return prefix_; }
  std::string take() { return std::move(text_); }

 private:
  const std::string* find(std::string_view key) const;

  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::string text_;
};

struct FragmentNames {
  std::string input;
  std::string output;
  std::string input2;       // empty for one-input generators
  std::string weight_file;  // empty when nothing is referenced
};

MilFragment make_fragment(std::string text, FragmentNames names, int64_t c, int64_t s);

}  // namespace vorn::mil::detail
