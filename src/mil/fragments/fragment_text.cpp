/*
 * Expands fragment statement templates and wraps the finished text into a MilFragment.
 * FragmentText keeps an ordered list of key/value bindings, substitutes each {key} of a template
 * line from that list and appends the result to its text. A generator binds its keys, calls line
 * or lines, then take, and hands the text to make_fragment with the value names and the output
 * dimensions.
 */
#include "mil/fragments/fragment_text.h"

#include <stdexcept>

#include "frame/shapes.h"
#include "mil/mil_text.h"

namespace vorn::mil::detail {

void check_fragment_shape(int64_t c, int64_t s) { frame::validate_shape(1, c, 1, s); }

std::string fp16_type(int64_t c, int64_t s) { return activation_type(1, c, 1, s); }

std::string bool_type(int64_t c, int64_t s) {
  return "tensor<bool, [1, " + std::to_string(c) + ", 1, " + std::to_string(s) + "]>";
}

// The prefix is the output name plus "_", so out "y" gives "y_" and a template name "{P}x2"
// becomes "y_x2". Two fragments in one program therefore need different output names to keep their
// inner names apart.
FragmentText::FragmentText(const std::string& out) : prefix_(out + "_") {
  bindings_.reserve(12);
  bind("P", prefix_);
  bind("out", out);
}

// A linear search is enough because a fragment binds only a handful of keys; the reserve of 12
// covers the usual count.
FragmentText& FragmentText::bind(std::string_view key, std::string value) {
  // Rebinding replaces the value, so a generator may rebind names while it loops.
  for (auto& binding : bindings_) {
    if (binding.first == key) {
      binding.second = std::move(value);
      return *this;
    }
  }
  bindings_.emplace_back(std::string(key), std::move(value));
  return *this;
}

const std::string* FragmentText::find(std::string_view key) const {
  for (const auto& binding : bindings_)
    if (binding.first == key) return &binding.second;
  return nullptr;
}

FragmentText& FragmentText::line(std::string_view line_template) {
  size_t pos = 0;
  // Tracing "{P}x2" with P bound to "y_": the first '{' is at 0, the key is "P", nothing precedes
  // it, "y_" is appended and pos moves past the '}'. The next pass finds no '{' and appends the
  // rest, "x2".
  while (pos < line_template.size()) {
    size_t open = line_template.find('{', pos);
    if (open == std::string_view::npos) {
      text_.append(line_template.substr(pos));
      break;
    }
    size_t close = line_template.find('}', open);
    std::string_view key = close == std::string_view::npos
                               ? std::string_view()
                               : line_template.substr(open + 1, close - open - 1);
    const std::string* value = find(key);
    if (value == nullptr)
      throw std::logic_error("fragment template: no value for placeholder '" + std::string(key) +
                             "' in \"" + std::string(line_template) + "\"");
    text_.append(line_template.substr(pos, open - pos));
    text_.append(*value);
    pos = close + 1;
  }
  return *this;
}

MilFragment make_fragment(std::string text, FragmentNames names, int64_t c, int64_t s) {
  MilFragment fragment;
  fragment.text = std::move(text);
  fragment.input = std::move(names.input);
  fragment.output = std::move(names.output);
  fragment.input2 = std::move(names.input2);
  fragment.weight_file = std::move(names.weight_file);
  // c and s are narrowed to int32. The generators shape-check their dimensions before they build
  // any text.
  fragment.output_shape = {1, static_cast<int32_t>(c), 1, static_cast<int32_t>(s)};
  return fragment;
}

}  // namespace vorn::mil::detail
