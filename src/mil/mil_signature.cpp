#include "mil/mil_signature.h"

#include <cctype>
#include <map>

namespace vorn::mil {
namespace {

std::string trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// Splits at commas outside <>, [] and ().
std::vector<std::string> split_top_level(const std::string& text) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == '<' || c == '[' || c == '(') ++depth;
    if (c == '>' || c == ']' || c == ')') --depth;
    if (c == ',' && depth <= 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return parts;
}

int64_t element_bytes(const std::string& dtype) {
  if (dtype == "fp16") return 2;
  if (dtype == "fp32" || dtype == "int32") return 4;
  return -1;
}

// "tensor<fp16, [1, 8, 1, 32]>" or a scalar type; -1 when unknown.
int64_t type_bytes(const std::string& type) {
  if (type.rfind("tensor<", 0) != 0) return element_bytes(type);
  const size_t comma = type.find(',');
  const size_t open = type.find('[');
  const size_t close = type.find(']');
  if (comma == std::string::npos || open == std::string::npos || close == std::string::npos || close < open) {
    return -1;
  }
  int64_t bytes = element_bytes(trim(type.substr(7, comma - 7)));
  if (bytes < 0) return -1;
  for (const std::string& dim : split_top_level(type.substr(open + 1, close - open - 1))) {
    if (dim.empty() || dim.size() > 9 || dim.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int64_t extent = std::stoll(dim);
    if (extent <= 0 || bytes > (int64_t(1) << 40) / extent) return -1;
    bytes *= extent;
  }
  return bytes;
}

// "TYPE NAME" -> (type, name).
bool split_declaration(const std::string& text, std::string* type, std::string* name) {
  const std::string declaration = trim(text);
  const size_t space = declaration.find_last_of(" \t\n");
  if (space == std::string::npos) return false;
  *type = trim(declaration.substr(0, space));
  *name = declaration.substr(space + 1);
  return !type->empty() && !name->empty();
}

}  // namespace

MilSignature parse_mil_signature(const std::string& mil_text) {
  MilSignature signature;
  const size_t func = mil_text.find("func main");
  if (func == std::string::npos) return signature;
  const size_t open = mil_text.find('(', func);
  if (open == std::string::npos) return signature;
  int depth = 0;
  size_t close = open;
  for (; close < mil_text.size(); ++close) {
    if (mil_text[close] == '(') ++depth;
    if (mil_text[close] == ')' && --depth == 0) break;
  }
  if (close >= mil_text.size()) return signature;

  std::map<std::string, int64_t> declared;
  for (const std::string& parameter : split_top_level(mil_text.substr(open + 1, close - open - 1))) {
    std::string type, name;
    if (parameter.empty()) continue;
    const int64_t bytes = split_declaration(parameter, &type, &name) ? type_bytes(type) : -1;
    signature.input_bytes.push_back(bytes);
    if (bytes >= 0) declared[name] = bytes;
  }

  // Statements of the body, one a line: "TYPE NAME = op(...)[...];".
  const size_t body = mil_text.find('{', close);
  const size_t arrow = mil_text.find("} ->", close);
  if (body == std::string::npos || arrow == std::string::npos) return signature;
  size_t line_start = body + 1;
  while (line_start < arrow) {
    size_t line_end = mil_text.find('\n', line_start);
    if (line_end == std::string::npos || line_end > arrow) line_end = arrow;
    const std::string line = mil_text.substr(line_start, line_end - line_start);
    const size_t equals = line.find(" = ");
    std::string type, name;
    if (equals != std::string::npos && split_declaration(line.substr(0, equals), &type, &name)) {
      declared[name] = type_bytes(type);
    }
    line_start = line_end + 1;
  }

  const size_t results_open = mil_text.find('(', arrow);
  const size_t results_close = mil_text.find(')', results_open == std::string::npos ? arrow : results_open);
  if (results_open == std::string::npos || results_close == std::string::npos) return signature;
  for (const std::string& name : split_top_level(mil_text.substr(results_open + 1, results_close - results_open - 1))) {
    auto it = declared.find(name);
    signature.output_bytes.push_back(it == declared.end() ? -1 : it->second);
  }
  return signature;
}

}  // namespace vorn::mil
