// Writes one MIL program: statements with their declared types, constants
// inline or as blob records in one weight file, parameters and results.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "onnx/tensor_data.h"

namespace vorn::onnx_import {

enum class MilType { fp16, fp32, int32, boolean };
const char* mil_type_name(MilType type);

using Dims = std::vector<int64_t>;
using Args = std::vector<std::pair<std::string, std::string>>;  // name = value or literal

// The file the program's BLOBFILE references name under @model_path/weights/.
inline constexpr const char* kWeightFileName = "weight.bin";

class MilWriter {
 public:
  // "tensor<fp16, [2, 3]>"
  static std::string type_text(MilType type, const Dims& dims);
  // Inline literals for parameters: "int32(1)", "tensor<int32, [2]>([0, 1])",
  // "fp32(0.5)", "bool(true)", "string(\"valid\")".
  static std::string int_literal(int64_t v);
  static std::string ints_literal(const std::vector<int64_t>& v);
  static std::string float_literal(MilType type, double v);
  static std::string bool_literal(bool v);
  static std::string string_literal(const std::string& s);
  static std::string bools_literal(const std::vector<bool>& v);

  // A fresh identifier built from `hint` (any ONNX name).
  std::string fresh(const std::string& hint);

  // One statement with one result; returns the result's name.
  std::string op(const std::string& op_name, MilType type, const Dims& dims, const Args& args,
                 const std::string& hint);
  // The same, with a result name taken earlier from fresh().
  std::string op_as(const std::string& name, const std::string& op_name, MilType type, const Dims& dims,
                    const Args& args);
  // One statement with several results, named by the caller (fresh names).
  void op_multi(const std::string& op_name, const std::vector<std::pair<std::string, std::string>>& typed_results,
                const Args& args);
  // A constant of `type`: inline when small, a blob record otherwise. Floats
  // are rounded to nearest fp16 (fp32 for MilType::fp32), integers must fit int32.
  std::string constant(const Tensor& t, MilType type, const std::string& hint);

  void add_parameter(const std::string& name, MilType type, const Dims& dims);
  void add_result(const std::string& name) { results_.push_back(name); }

  std::string program_text() const;
  // Empty when the program has no blob records.
  const std::vector<uint8_t>& weight_file() const { return weights_; }

 private:
  std::string blob(const Tensor& t, MilType type);
  std::string literal_values(const Tensor& t, MilType type) const;

  std::set<std::string> taken_;
  std::vector<std::string> parameters_;
  std::vector<std::string> results_;
  std::string body_;
  std::vector<uint8_t> weights_;
  std::multimap<size_t, size_t> records_;  // payload hash -> record offset
};

}  // namespace vorn::onnx_import
