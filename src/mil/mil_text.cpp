/*
 * Builds the fixed text fragments from which every generated MIL program is made: a constant
 * header, fp16 tensor type strings, the head and closing of `func main`, and BLOBFILE weight
 * references. A program is the header, then function_head, then statement lines, then
 * return_lines. return_lines closes both the function and the block the header opens, so it must
 * come last.
 */
#include "mil/mil_text.h"

namespace vorn::mil {

const char* const kProgramHeader =
    "program(1.3)\n"
    "[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n"
    "{\n";

std::string activation_type(int64_t n, int64_t c, int64_t h, int64_t s) {
  return "tensor<fp16, [" + std::to_string(n) + ", " + std::to_string(c) + ", " +
         std::to_string(h) + ", " + std::to_string(s) + "]>";
}

// Parameters are written in the order given; an empty list yields "func main<ios18>() {".
std::string function_head(const std::vector<std::pair<std::string, std::string>>& typed_params) {
  std::string head = "    func main<ios18>(";
  for (size_t i = 0; i < typed_params.size(); ++i) {
    if (i > 0) head += ", ";
    head += typed_params[i].first + " " + typed_params[i].second;
  }
  head += ") {\n";
  return head;
}

std::string return_lines(const std::string& out) { return "    } -> (" + out + ");\n}\n"; }

// Dimensions are joined by "," without blanks, unlike activation_type, and the offset is written
// as given.
std::string weight_reference(int64_t d0, int64_t d1, int64_t d2, int64_t d3, const std::string& file,
                             uint64_t offset) {
  return "tensor<fp16, [" + std::to_string(d0) + "," + std::to_string(d1) + "," +
         std::to_string(d2) + "," + std::to_string(d3) +
         "]>(BLOBFILE(path=string(\"@model_path/weights/" + file + "\"), offset=uint64(" +
         std::to_string(offset) + ")))";
}

// The offset is always 64, which is where blank_file in weight_file.cpp writes the blob's
// sentinel, data type, payload length and payload offset.
std::string weight_reference(const std::string& type, const std::string& file) {
  return type + "(BLOBFILE(path=string(\"@model_path/weights/" + file +
         "\"), offset=uint64(64)))";
}

}  // namespace vorn::mil
