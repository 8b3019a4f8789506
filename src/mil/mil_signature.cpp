/*
 * Reads a MIL program's text back into the main function's signature: the name, element type,
 * dimensions and byte size of each input and output. parse_mil_signature locates "func main",
 * reads its parenthesized parameters, then splits the braced body into statements at top-level
 * semicolons and records every result those statements declare. The names listed after "->" are
 * then looked up among those declarations. All splitting counts brackets and skips string
 * literals, so separators inside tensor types or quoted names do not cut a piece. One table drives
 * the lookups between type words, the enum and element sizes.
 */
#include "mil/mil_signature.h"

#include <cctype>
#include <map>

namespace vorn::mil {
namespace {

// One entry per element type: its MIL word, its enum value and its size in bytes.
struct TypeRow {
  const char* word;
  ElementType type;
  int64_t size;
};
constexpr TypeRow kTypes[] = {
    {"fp16", ElementType::fp16, 2},   {"fp32", ElementType::fp32, 4},     {"int32", ElementType::int32, 4},
    {"int16", ElementType::int16, 2}, {"int8", ElementType::int8, 1},     {"uint16", ElementType::uint16, 2},
    {"uint8", ElementType::uint8, 1}, {"bool", ElementType::boolean, 1},
};

// Texts never hold more than this; products beyond it are no real tensor.
constexpr int64_t kMaxBytes = int64_t(1) << 40;

// All-whitespace or empty text gives an empty string.
std::string trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// The index past a string literal that starts at `i` (a double quote).
size_t skip_string(const std::string& text, size_t i) {
  // A backslash skips the next character, so an escaped quote does not end the literal. An
  // unterminated literal runs to the end of the text.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// Angle brackets count as brackets so that the commas inside tensor<...> do not split.
bool opens(char c) { return c == '<' || c == '[' || c == '(' || c == '{'; }
bool closes(char c) { return c == '>' || c == ']' || c == ')' || c == '}'; }

// Splits at `separator` outside brackets and string literals.
std::vector<std::string> split_top_level(const std::string& text, char separator = ',') {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (opens(c)) ++depth;
    // A '>' preceded by '-' is the "->" arrow and leaves the depth alone.
    if (closes(c) && !(c == '>' && i > 0 && text[i - 1] == '-')) --depth;
    if (c == separator && depth <= 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  // The last piece is always added, so empty text yields one empty piece; parse_mil_signature
  // checks for empty parameters for this reason.
  parts.push_back(trim(text.substr(start)));
  return parts;
}

// The index of the bracket closing the one at `open`, or npos.
size_t matching(const std::string& text, size_t open, char open_char, char close_char) {
  // Only the given bracket kind is counted. An unbalanced opening gives npos.
  int depth = 0;
  for (size_t i = open; i < text.size();) {
    if (text[i] == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (text[i] == open_char) ++depth;
    if (text[i] == close_char && --depth == 0) return i;
    ++i;
  }
  return std::string::npos;
}

// "tensor<fp16, [1, 8, 1, 32]>" or a scalar word such as "int32".
void read_type(const std::string& text, MilTensor* tensor) {
  const std::string type = trim(text);
  std::string word;
  std::vector<int64_t> dims;
  // For "tensor<fp16, [1, 8, 1, 32]>", removing "tensor<" and the final '>' leaves "fp16, [1, 8,
  // 1, 32]", which splits into the word and the bracketed dimensions.
  if (type.rfind("tensor<", 0) == 0 && type.back() == '>') {
    std::vector<std::string> parts = split_top_level(type.substr(7, type.size() - 8));
    if (parts.size() != 2 || parts[1].size() < 2 || parts[1].front() != '[' || parts[1].back() != ']') return;
    word = parts[0];
    const std::string inner = trim(parts[1].substr(1, parts[1].size() - 2));
    if (!inner.empty()) {
      for (const std::string& dim : split_top_level(inner)) {
        // Only plain decimal dimensions of up to 12 digits are accepted, which keeps stoll in
        // range. Anything else returns and leaves the tensor as it was.
        if (dim.empty() || dim.size() > 12 || dim.find_first_not_of("0123456789") != std::string::npos) return;
        dims.push_back(std::stoll(dim));
      }
    }
  } else {
    word = type;
  }
  const ElementType element = element_type_from_word(word);
  int64_t bytes = element_type_size(element);
  if (bytes < 0) return;
  for (int64_t extent : dims) {
    // Zero extents are rejected as well. The division test keeps bytes within kMaxBytes without
    // overflowing. For example, fp16 [1,8,1,32] gives 2*8*32 = 512, and a scalar int32 gives 4.
    if (extent <= 0 || bytes > kMaxBytes / extent) return;
    bytes *= extent;
  }
  // Type, dims and bytes are written only on full success.
  tensor->type = element;
  tensor->dims = std::move(dims);
  tensor->bytes = bytes;
}

// "TYPE NAME" or "NAME: TYPE"; false when neither.
bool read_declaration(const std::string& text, MilTensor* tensor) {
  const std::string declaration = trim(text);
  const size_t colon = declaration.find(':');
  // The colon form is used only when no '<' comes before the colon, as in "x: tensor<fp16, [1,
  // 8]>".
  if (colon != std::string::npos && declaration.find('<') > colon) {
    tensor->name = trim(declaration.substr(0, colon));
    read_type(declaration.substr(colon + 1), tensor);
  } else {
    // The last whitespace or '>' separates type from name. "tensor<fp16, [1, 8]> x" splits after
    // the '>'.
    const size_t space = declaration.find_last_of(" \t\r\n>");
    if (space == std::string::npos) return false;
    tensor->name = trim(declaration.substr(space + 1));
    read_type(declaration.substr(0, space + 1), tensor);
  }
  // True whenever a name was found, even if the type could not be read.
  return !tensor->name.empty();
}

// The results a statement declares before its '=': one "TYPE NAME", or
// several separated by commas, optionally in parentheses.
void read_results(const std::string& statement, std::map<std::string, MilTensor>* declared) {
  size_t equals = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < statement.size() && equals == std::string::npos; ++i) {
    // Scanning stops at the first string literal, so an '=' that appears only after a quote is
    // never taken as the assignment.
    if (statement[i] == '"') break;
    if (opens(statement[i])) ++depth;
    if (closes(statement[i])) --depth;
    if (statement[i] == '=' && depth == 0) equals = i;
  }
  if (equals == std::string::npos) return;
  std::string results = trim(statement.substr(0, equals));
  // Tuple results such as "(a, b)" lose their parentheses before being split.
  if (results.size() >= 2 && results.front() == '(' && results.back() == ')') {
    results = results.substr(1, results.size() - 2);
  }
  for (const std::string& part : split_top_level(results)) {
    MilTensor tensor;
    // A later declaration of the same name replaces an earlier one.
    if (read_declaration(part, &tensor)) (*declared)[tensor.name] = tensor;
  }
}

}  // namespace

ElementType element_type_from_word(const std::string& word) {
  for (const TypeRow& row : kTypes) {
    if (word == row.word) return row.type;
  }
  return ElementType::unknown;
}

const char* element_type_word(ElementType type) {
  for (const TypeRow& row : kTypes) {
    if (type == row.type) return row.word;
  }
  return "?";
}

int64_t element_type_size(ElementType type) {
  for (const TypeRow& row : kTypes) {
    if (type == row.type) return row.size;
  }
  return -1;
}

MilSignature parse_mil_signature(const std::string& mil_text) {
  MilSignature signature;
  const size_t func = mil_text.find("func main");
  if (func == std::string::npos) return signature;
  const size_t open = mil_text.find('(', func);
  if (open == std::string::npos) return signature;
  const size_t close = matching(mil_text, open, '(', ')');
  if (close == std::string::npos) return signature;

  std::map<std::string, MilTensor> declared;
  const std::string parameters = trim(mil_text.substr(open + 1, close - open - 1));
  if (!parameters.empty()) {
    for (const std::string& parameter : split_top_level(parameters)) {
      MilTensor tensor;
      read_declaration(parameter, &tensor);
      // Every parameter is appended, even an unreadable one, so input positions are kept; only
      // named ones can be referenced as outputs.
      signature.inputs.push_back(tensor);
      if (!tensor.name.empty()) declared[tensor.name] = tensor;
    }
  }

  const size_t body = mil_text.find('{', close);
  if (body == std::string::npos) return signature;
  const size_t body_end = matching(mil_text, body, '{', '}');
  if (body_end == std::string::npos) return signature;
  for (const std::string& statement : split_top_level(mil_text.substr(body + 1, body_end - body - 1), ';')) {
    read_results(statement, &declared);
  }

  size_t arrow = body_end + 1;
  while (arrow < mil_text.size() && std::isspace(static_cast<unsigned char>(mil_text[arrow]))) ++arrow;
  // Without "->" after the body, the signature carries inputs only.
  if (mil_text.compare(arrow, 2, "->") != 0) return signature;
  const size_t results_open = mil_text.find('(', arrow);
  const size_t results_close =
      results_open == std::string::npos ? results_open : matching(mil_text, results_open, '(', ')');
  if (results_close == std::string::npos) return signature;
  for (const std::string& name : split_top_level(mil_text.substr(results_open + 1, results_close - results_open - 1))) {
    auto it = declared.find(name);
    if (it != declared.end()) {
      signature.outputs.push_back(it->second);
    } else {
      // A returned name that was never declared yields a tensor with only its name set.
      MilTensor unknown;
      unknown.name = name;
      signature.outputs.push_back(unknown);
    }
  }
  return signature;
}

}  // namespace vorn::mil
