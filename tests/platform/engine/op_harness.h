// The operation harness: one case is a MIL program with its inputs and a
// float64 reference. run_case takes it the whole way a caller's program goes
// (text -> check -> compile -> program file -> load -> execute), once on the
// reference kernels and once on the vectorised ones, and compares every
// output with the reference: floats in fp16 ulps, integers and bools exactly.
// The worst error of each operation is kept for the closing table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/engine_test_util.h"

namespace vorn::neural_engine::test {

struct HarnessTensor {
  std::string name;
  std::string dtype = "fp16";  // fp16, fp32, int32, bool, int8, uint8, int16, uint16
  std::vector<int64_t> shape;
  std::vector<double> values;  // inputs: empty means random in [-range, range]
  double range = 4;
};

using Tensors = std::vector<std::vector<double>>;

// An output (or an input of random values): name, dtype and shape.
inline HarnessTensor tensor(const std::string& name, const std::string& dtype, const std::vector<int64_t>& shape,
                            std::vector<double> values = {}, double range = 4) {
  HarnessTensor t;
  t.name = name;
  t.dtype = dtype;
  t.shape = shape;
  t.values = std::move(values);
  t.range = range;
  return t;
}

struct HarnessCase {
  std::string op;     // the operation the case measures, for the table
  std::string label;  // what distinguishes it from the op's other cases
  std::vector<HarnessTensor> inputs;
  std::string body;                     // statements, indented, ending in newlines
  std::vector<HarnessTensor> outputs;   // name, dtype and shape of each returned value
  std::function<Tensors(const Tensors& inputs)> reference;
  double ulps = 1.0;       // allowed distance of a float output, in fp16 ulps of the reference
  double absolute = 0.0;   // or this absolute distance (cancellations, values near zero)
  WeightResolver weights;  // for BLOBFILE constants
};

// Runs the case on both kernel paths; failures are reported through gtest.
void run_case(const HarnessCase& c);

// "tensor<fp16, [2, 3]>", "fp16" for a scalar.
std::string type_of(const HarnessTensor& t);

// The case's program text.
std::string harness_program(const HarnessCase& c);

// A unary case over x [3, 5, 37] (three tiles, one of them partial):
// "y = <op>(x = x<extra>)".
HarnessCase unary_case(const std::string& op, const std::string& extra, std::function<double(double)> f,
                       double range = 4, double ulps = 1.0, double absolute = 0.0);

// The worst fp16-ulp error seen per operation (over cases and kernel paths),
// leaving out reference values smaller than the case's absolute tolerance.
std::map<std::string, double>& worst_errors();

}  // namespace vorn::neural_engine::test
