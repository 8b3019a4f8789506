// The byte counts of a MIL program's parameters and results, read from its
// text, so that callers' buffers can be checked before anything is copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::mil {

// One entry per parameter (in signature order) and per returned value (in
// return order): the tensor's bytes, or -1 where the type is not one whose
// layout is known (fp16, fp32, int32 tensors and scalars) or cannot be read.
struct MilSignature {
  std::vector<int64_t> input_bytes;
  std::vector<int64_t> output_bytes;
};

// Reads the signature of `func main` in "type name" form; lists stay empty
// when the text has no such function.
MilSignature parse_mil_signature(const std::string& mil_text);

}  // namespace vorn::mil
