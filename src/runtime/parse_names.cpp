// Parameter and output names read from the signature of MIL text written in
// "name: type" form; text in "type name" form gives empty lists.
#include <string>
#include <vector>

#include "runtime/ane_program.h"

namespace vorn::runtime {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at every comma and keeps, from each piece, the word before its colon.
std::vector<std::string> names_before_colons(const std::string& part) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= part.size()) {
    size_t end = part.find(',', start);
    if (end == std::string::npos) end = part.size();
    size_t first = start;
    while (first < end && is_blank(part[first])) ++first;
    size_t colon = part.find(':', first);
    if (first < end && colon < end) {
      size_t last = colon;
      while (last > first && is_blank(part[last - 1])) --last;
      if (last > first) names.push_back(part.substr(first, last - first));
    }
    start = end + 1;
  }
  return names;
}
}  // namespace

std::vector<std::string> parse_mil_input_names(const std::string& mil_text) {
  size_t func = mil_text.find("func main");
  if (func == std::string::npos) return {};
  size_t open = mil_text.find('(', func);
  if (open == std::string::npos) return {};
  size_t arrow = mil_text.find("->", open + 1);
  if (arrow == std::string::npos) return {};
  return names_before_colons(mil_text.substr(open + 1, arrow - open - 1));
}

std::vector<std::string> parse_mil_output_names(const std::string& mil_text) {
  size_t arrow = mil_text.find("->");
  if (arrow == std::string::npos) return {};
  size_t open = mil_text.find('(', arrow);
  if (open == std::string::npos) return {};
  int depth = 0;
  for (size_t i = open; i < mil_text.size(); ++i) {
    if (mil_text[i] == '(') {
      ++depth;
    } else if (mil_text[i] == ')' && --depth == 0) {
      return names_before_colons(mil_text.substr(open + 1, i - open - 1));
    }
  }
  return {};
}

}  // namespace vorn::runtime
