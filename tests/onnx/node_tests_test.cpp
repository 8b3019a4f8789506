// ONNX's backend node tests (Debian's libonnx-testdata): every test whose ops
// are all ones the importer maps is imported, run, and compared with ONNX's
// expected outputs within fp16 tolerance. Failures must be the explained ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "core/fp16_convert.h"
#include "libvorn.h"
#include "onnx/compile_imported.h"
#include "onnx/importer.h"
#include "onnx/onnx_pb.h"
#include "onnx/tensor_data.h"

namespace vorn::onnx_import {
namespace {

namespace fs = std::filesystem;
// Each subdirectory holds one test: a model.onnx file and a test_data_set_0 directory of
// serialised tensors.
const char* kNodeTests = "/usr/share/libonnx-testdata/data/node";

// The ONNX ops the importer is meant to cover.
const std::set<std::string> kListedOps = {
    "Add", "Sub", "Mul", "Div", "Pow", "Sqrt", "Reciprocal", "Neg", "Abs", "Exp", "Log", "Erf", "Tanh", "Sigmoid",
    "Relu", "LeakyRelu", "Elu", "Selu", "Softplus", "HardSigmoid", "HardSwish", "Gelu", "Clip", "Min", "Max", "Sum",
    "Mean", "Where", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "Not", "And", "Or", "Cast",
    "CastLike", "Identity", "Dropout", "MatMul", "Gemm", "Conv", "ConvTranspose", "BatchNormalization",
    "InstanceNormalization", "LayerNormalization", "GroupNormalization", "LRN", "Softmax", "LogSoftmax", "MaxPool",
    "AveragePool", "GlobalAveragePool", "GlobalMaxPool", "Reshape", "Flatten", "Transpose", "Squeeze", "Unsqueeze",
    "Concat", "Split", "Slice", "Gather", "GatherElements", "GatherND", "ScatterElements", "ScatterND", "Expand",
    "Tile", "Pad", "Resize", "Upsample", "DepthToSpace", "SpaceToDepth", "ReduceSum", "ReduceMean", "ReduceMax",
    "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSumExp", "ReduceSumSquare", "ArgMax", "ArgMin",
    "TopK", "CumSum", "OneHot", "Einsum", "Trilu", "Shape", "Size", "Range", "ConstantOfShape", "Constant"};

// Reads the whole file in binary mode into a string, the form protobuf's ParseFromString takes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file that does not parse as a TensorProto throws, which run_node_test reports as unsupported;
// the file's directory is passed along to decode_tensor.
Tensor read_tensor(const fs::path& path) {
  onnx::TensorProto proto;
  if (!proto.ParseFromString(read_file(path))) throw std::runtime_error("cannot parse " + path.string());
  return decode_tensor(proto, path.parent_path().string());
}

// Packs double values in the program's element type and host byte order: fp32 takes 4 bytes, fp16
// takes 2 via a float, and int32 takes 4 truncated toward zero (2.7 gives 2, -2.7 gives -2). Any
// other type takes one byte holding 1 for any nonzero value, so 0.5 becomes 1.
std::vector<uint8_t> to_bytes(const Tensor& t, MilType type) {
  std::vector<uint8_t> out(t.values.size() * element_bytes(type));
  for (size_t i = 0; i < t.values.size(); ++i) {
    const double v = t.values[i];
    if (type == MilType::fp32) {
      float f = float(v);
      std::memcpy(&out[4 * i], &f, 4);
    } else if (type == MilType::fp16) {
      float f = float(v);
      uint16_t h;
      core::float_to_half_n(&f, &h, 1);
      std::memcpy(&out[2 * i], &h, 2);
    } else if (type == MilType::int32) {
      int32_t x = int32_t(v);
      std::memcpy(&out[4 * i], &x, 4);
    } else {
      out[i] = v != 0;
    }
  }
  return out;
}

// Reads element i back from a buffer packed as to_bytes packs it, widening it to double for
// comparison.
double from_bytes(const std::vector<uint8_t>& b, MilType type, size_t i) {
  switch (type) {
    case MilType::fp32: { float f; std::memcpy(&f, &b[4 * i], 4); return f; }
    case MilType::fp16: { uint16_t h; float f; std::memcpy(&h, &b[2 * i], 2); core::half_to_float_n(&h, &f, 1); return f; }
    case MilType::int32: { int32_t x; std::memcpy(&x, &b[4 * i], 4); return x; }
    default: return b[i] != 0;
  }
}

// The tolerance is absolute plus relative, 0.01 + 0.01·|want|: for want 100 the result may be off
// by 1.01, for want 0 by 0.01. A NaN must meet a NaN, and an infinity must match exactly, sign
// included.
bool close_enough(double got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= 1e-2 + 1e-2 * std::fabs(want);
}

// unsupported means the test data could not be read or the importer refused the model; failed
// means compiling, running, the output shape or a value went wrong.
enum class Outcome { passed, failed, unsupported };

struct Result {
  Outcome outcome;
  std::string detail;
};

// The model with its graph inputs from position `keep` on turned into
// initialisers from the test's own values (the node tests pass axes, shapes
// and sizes as inputs, which a deployed model holds as constants).
std::string freeze_inputs(const std::string& bytes, const std::vector<Tensor>& inputs, size_t keep) {
  onnx::ModelProto model;
  model.ParseFromString(bytes);
  auto* graph = model.mutable_graph();
  // Before IR version 4 every initialiser is also listed as a graph input.
  const bool listed = model.ir_version() < 4;
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> kept;
  // Graph input i is paired with the test's input_i tensor. With three inputs, keep 1 and IR
  // version 8, input 0 stays a graph input while inputs 1 and 2 become initializers of the same
  // names and leave the input list.
  for (int i = 0; i < graph->input_size(); ++i) {
    if (size_t(i) >= keep) encode_tensor(inputs[size_t(i)], graph->input(i).name(), graph->add_initializer());
    if (size_t(i) < keep || listed) *kept.Add() = graph->input(i);
  }
  // Swapping replaces the input list in one step, after the loop has finished reading the old
  // entries.
  graph->mutable_input()->Swap(&kept);
  return model.SerializeAsString();
}

void read_test_data(const fs::path& dir, std::vector<Tensor>& inputs, std::vector<Tensor>& expected);
Result run_program(const ImportedProgram& program, const std::vector<Tensor>& inputs,
                   const std::vector<Tensor>& expected);

// How a test's inputs reach the model: all as inputs, all but the data input
// as constants, or all as constants (Range and ConstantOfShape take nothing
// but sizes, so a deployed model holds them all).
enum class Frozen { none, shape_inputs, all_inputs };

// Errors while reading the data or importing come back as unsupported, so only compiling, running
// and comparing can produce failed.
Result run_node_test(const fs::path& dir, Frozen frozen) {
  const std::string bytes = read_file(dir / "model.onnx");
  std::vector<Tensor> inputs, expected;
  try {
    read_test_data(dir, inputs, expected);
  } catch (const std::exception& e) {
    return {Outcome::unsupported, e.what()};
  }
  ImportedProgram program;
  try {
    // keep is the count of leading inputs left as graph inputs: all of them, the first one only,
    // or none. When it equals the input count, as with shape_inputs on a one-input model, the
    // original bytes are imported without reparsing.
    const size_t keep = frozen == Frozen::none ? inputs.size() : frozen == Frozen::shape_inputs ? 1 : 0;
    program = import_onnx(keep == inputs.size() ? bytes : freeze_inputs(bytes, inputs, keep), "", {});
  } catch (const std::exception& e) {
    return {Outcome::unsupported, e.what()};
  }
  return run_program(program, inputs, expected);
}

void read_test_data(const fs::path& dir, std::vector<Tensor>& inputs, std::vector<Tensor>& expected) {
  // Only test_data_set_0 is read, and each list stops at the first missing index, so input_0,
  // input_1 and no input_2 gives two inputs.
  for (int i = 0; fs::exists(dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb")); ++i) {
    inputs.push_back(read_tensor(dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb")));
  }
  for (int i = 0; fs::exists(dir / "test_data_set_0" / ("output_" + std::to_string(i) + ".pb")); ++i) {
    expected.push_back(read_tensor(dir / "test_data_set_0" / ("output_" + std::to_string(i) + ".pb")));
  }
}

// A scalar result travels as [1], one of rank 6 or 7 with its leading
// dimensions merged down to rank 5.
Dims travelling_dims(const Dims& dims) {
  // [] becomes [1], and rank 6 [2, 3, 4, 5, 6, 7] keeps its last four dimensions behind the
  // product of the rest: [6, 4, 5, 6, 7].
  if (dims.empty()) return {1};
  if (dims.size() <= 5) return dims;
  Dims merged(dims.end() - 4, dims.end());
  merged.insert(merged.begin(), std::accumulate(dims.begin(), dims.end() - 4, int64_t(1), std::multiplies<>()));
  return merged;
}

Result run_program(const ImportedProgram& program, const std::vector<Tensor>& inputs,
                   const std::vector<Tensor>& expected) {
  // A failed compile returns no handle, and libvorn_last_error gives the reason.
  libvorn_mil_t* handle = compile_imported("compile", program);
  if (!handle) return {Outcome::failed, libvorn_last_error()};
  std::vector<std::vector<uint8_t>> in_bytes, out_bytes;
  std::vector<const void*> in_ptr;
  std::vector<size_t> in_len, out_len;
  std::vector<void*> out_ptr;
  // Test inputs are taken by position in the program's input order, each converted to that input's
  // element type.
  for (size_t i = 0; i < program.inputs.size(); ++i) {
    in_bytes.push_back(to_bytes(inputs.at(i), program.inputs[i].type));
  }
  // The pointer and length arrays run parallel to the buffers, one entry per input, as
  // libvorn_mil_execute takes them.
  for (auto& b : in_bytes) {
    in_ptr.push_back(b.data());
    in_len.push_back(b.size());
  }
  // Each output buffer holds the element count of the program's own output dims times the element
  // size of its type.
  for (const ProgramValue& v : program.outputs) {
    out_bytes.emplace_back(size_t(checked_numel(v.dims, v.onnx_name)) * element_bytes(v.type));
  }
  for (auto& b : out_bytes) {
    out_ptr.push_back(b.data());
    out_len.push_back(b.size());
  }
  const int status = libvorn_mil_execute(handle, in_ptr.data(), in_len.data(), in_ptr.size(), out_ptr.data(),
                                         out_len.data(), out_ptr.size());
  // The handle is released whatever the status, before any comparison.
  libvorn_mil_release(handle);
  if (status != LIBVORN_OK) return {Outcome::failed, std::string("run: ") + libvorn_last_error()};
  for (size_t k = 0; k < program.outputs.size(); ++k) {
    const Tensor& want = expected.at(k);
    // The shape check comes first, against the expected shape as the program carries it, so []
    // must appear as [1].
    if (program.outputs[k].dims != travelling_dims(want.dims)) {
      return {Outcome::failed, "output " + std::to_string(k) + " shape"};
    }
    // Values are compared in flat order, and the first one out of tolerance ends the check with
    // its index and both numbers.
    for (size_t i = 0; i < want.values.size(); ++i) {
      const double got = from_bytes(out_bytes[k], program.outputs[k].type, i);
      if (!close_enough(got, want.values[i])) {
        return {Outcome::failed, "output " + std::to_string(k) + "[" + std::to_string(i) + "] = " +
                                     std::to_string(got) + ", expected " + std::to_string(want.values[i])};
      }
    }
  }
  return {Outcome::passed, ""};
}

// Failures that follow from fp16 inside the program.
const std::map<std::string, std::string> kExplainedFailures = {
    {"test_softmax_large_number", "inputs near 10000 are 8 apart in fp16, so the four differ by nothing"},
    {"test_softmax_large_number_expanded", "as test_softmax_large_number"},
    {"test_logsoftmax_large_number", "as test_softmax_large_number"},
    {"test_logsoftmax_large_number_expanded", "as test_softmax_large_number"},
    {"test_reduce_prod_default_axes_keepdims_example", "the product 479001600 is beyond fp16's 65504"},
};

// Every node test that passes today; fewer is a regression.
constexpr int kPassingAtLeast = 590;

// A model that does not parse, or has any top-level node whose op is outside kListedOps, is left
// out of the run entirely.
bool ops_listed(const fs::path& dir) {
  onnx::ModelProto model;
  if (!model.ParseFromString(read_file(dir / "model.onnx"))) return false;
  for (const auto& node : model.graph().node()) {
    if (!kListedOps.count(node.op_type())) return false;
  }
  return true;
}

TEST(OnnxNodeTests, ListedOpsMatchOnnxExpectedOutputs) {
  if (!fs::exists(kNodeTests)) GTEST_SKIP() << "libonnx-testdata is not installed";
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(kNodeTests)) {
    if (ops_listed(entry.path())) dirs.push_back(entry.path());
  }
  // Sorted so the printed results come in a fixed order from run to run.
  std::sort(dirs.begin(), dirs.end());
  // Passes by how the inputs reached the model.
  std::map<Frozen, int> passed;
  int failed = 0, unsupported = 0;
  for (const fs::path& dir : dirs) {
    Frozen frozen = Frozen::none;
    Result r = run_node_test(dir, frozen);
    // Each mode is tried only when the previous one gave unsupported; frozen records the last mode
    // tried, so a pass is counted under the mode that produced it.
    if (r.outcome == Outcome::unsupported) r = run_node_test(dir, frozen = Frozen::shape_inputs);
    // Freezing the data input too is only for models whose every input sets
    // a shape.
    if (r.outcome == Outcome::unsupported && r.detail.find("depends on input values") != std::string::npos) {
      r = run_node_test(dir, frozen = Frozen::all_inputs);
    }
    const std::string name = dir.filename().string();
    if (r.outcome == Outcome::passed) {
      ++passed[frozen];
    } else if (r.outcome == Outcome::failed) {
      ++failed;
      std::printf("FAILED %s: %s\n", name.c_str(), r.detail.c_str());
      // Unexplained failures fail the test, while unsupported tests are only printed.
      EXPECT_TRUE(kExplainedFailures.count(name)) << name << " fails unexplained: " << r.detail;
    } else {
      ++unsupported;
      std::printf("NOT SUPPORTED %s: %s\n", name.c_str(), r.detail.c_str());
    }
  }
  std::printf("node tests of listed ops: %zu; passed %d (+%d with shape inputs as constants, +%d with every input "
              "constant), failed %d, not supported %d\n",
              dirs.size(), passed[Frozen::none], passed[Frozen::shape_inputs], passed[Frozen::all_inputs], failed,
              unsupported);
  // The floor counts passes from all three modes together.
  EXPECT_GE(passed[Frozen::none] + passed[Frozen::shape_inputs] + passed[Frozen::all_inputs], kPassingAtLeast);
}

}  // namespace
}  // namespace vorn::onnx_import
