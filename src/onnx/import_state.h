// The state of one import while the program is written: the graph's shapes
// and constants, the MIL value bound to each ONNX value, and the writer.
#pragma once

#include <map>
#include <string>

#include "onnx/emit_context.h"
#include "onnx/fold.h"
#include "onnx/mil_writer.h"

namespace vorn::onnx_import {

class ImportState {
 public:
  MilWriter writer;
  ConstantTable constants;
  std::map<std::string, ValueShape> shapes;       // every ONNX value with a static shape
  std::map<std::string, MilValue> bound;          // ONNX value -> MIL value
  std::map<std::string, std::string> reserved;    // graph output -> its MIL name
  std::map<std::string, bool> output_needs_cast;  // graph output that a last statement converts (type or rank)

  // The MIL value of an ONNX value (constants written on first use).
  MilValue value(const std::string& onnx_name);
};

}  // namespace vorn::onnx_import
