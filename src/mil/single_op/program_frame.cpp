/*
 * Turns a list of typed statements into a complete single-op program and supplies the type strings
 * those statements use. Generators build Statement lists from these type helpers and then call
 * assemble. assemble writes the header, the function head, the body and the return line in that
 * order, and records the input shape, output shape and weight file. The helpers differ only in
 * separator spacing and fixed dimensions, and the generated text depends on those exact spellings.
 */
#include "mil/single_op/program_frame.h"

namespace vorn::mil::single_op_text {

namespace {
// The separator goes only between the four values. For example, dims(1, 64, 1, 8, ",") gives
// "1,64,1,8".
std::string dims(int64_t a, int64_t b, int64_t c, int64_t d, const char* separator) {
  return std::to_string(a) + separator + std::to_string(b) + separator + std::to_string(c) +
         separator + std::to_string(d);
}
}  // namespace

std::string spaced_type(int64_t c, int64_t s) { return activation_type(1, c, 1, s); }
std::string compact_type(int64_t c, int64_t s) {
  return "tensor<fp16, [" + dims(1, c, 1, s, ",") + "]>";
}
std::string reduced_type(int64_t s) { return "tensor<fp16, [" + dims(1, 1, 1, s, ",") + "]>"; }
std::string channel_vector_type(int64_t c) {
  return "tensor<fp16, [" + dims(1, c, 1, 1, ",") + "]>";
}
std::string bool_type(int64_t c, int64_t s) {
  return "tensor<bool, [" + dims(1, c, 1, s, ", ") + "]>";
}

// The int32 casts do no range check here; every generator calls frame::validate_shape before
// reaching this.
std::array<int32_t, 4> activation_shape(int64_t c, int64_t s) {
  return {1, static_cast<int32_t>(c), 1, static_cast<int32_t>(s)};
}

MilProgram assemble(int64_t c, int64_t s, int inputs, const std::vector<Statement>& body,
                    const char* out, std::array<int32_t, 4> output_shape,
                    std::string weight_file) {
  const std::string t = spaced_type(c, s);
  std::vector<std::pair<std::string, std::string>> params{{t, "x"}};
  // Any value other than 2 yields the single parameter x.
  if (inputs == 2) params.emplace_back(t, "y");

  MilProgram program;
  program.text = kProgramHeader;
  program.text += function_head(params);
  for (const Statement& statement : body) {
    // A typed statement gets the eight-blank indent plus its type. An untyped statement's text is
    // written as it is and must carry its own indent.
    if (!statement.type.empty()) program.text += "        " + statement.type;
    program.text += statement.text;
  }
  program.text += return_lines(out);
  program.weight_file = std::move(weight_file);
  // The input shape always comes from c and s. The output shape is passed separately because conv
  // and transpose change it.
  program.input_shape = activation_shape(c, s);
  program.output_shape = output_shape;
  return program;
}

}  // namespace vorn::mil::single_op_text
