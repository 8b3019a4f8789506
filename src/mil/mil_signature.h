// The inputs and outputs of a MIL program as its text declares them: names,
// element types, shapes and byte counts, in the order the text gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::mil {

// Element types a program's inputs and outputs can have. The numbers are the
// C API's LIBVORN_DTYPE_* codes.
enum class ElementType : int32_t {
  unknown = -1,
  fp16 = 0,
  fp32 = 1,
  int32 = 2,
  int16 = 3,
  int8 = 4,
  uint16 = 5,
  uint8 = 6,
  boolean = 7,
};

// "fp16" ... "bool"; unknown for any other word.
ElementType element_type_from_word(const std::string& word);
const char* element_type_word(ElementType type);  // "?" for unknown
int64_t element_type_size(ElementType type);      // bytes per element; -1 for unknown

// One parameter or returned value. A scalar has rank 0. Where the text does
// not tell (an unknown element type, a dimension that is not a number, a name
// the return list uses but nothing declares) type is unknown, dims empty and
// bytes -1.
struct MilTensor {
  std::string name;
  ElementType type = ElementType::unknown;
  std::vector<int64_t> dims;
  int64_t bytes = -1;
};

struct MilSignature {
  std::vector<MilTensor> inputs;   // parameters of `func main`, in the order written
  std::vector<MilTensor> outputs;  // the return list, in its order
};

// Reads `func main`: its parameters ("type name" or "name: type"), the
// declared results of its statements (several results of one statement
// included) and its return list. Lists stay empty where the text has no such
// function or list.
MilSignature parse_mil_signature(const std::string& mil_text);

}  // namespace vorn::mil
