// The importer's own behaviour: the MIL it writes, folding, the boundary
// types, and the errors for what it cannot or must not import.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "libvorn.h"
#include "onnx/importer.h"
#include "onnx/model_builder.h"

namespace vorn::onnx_import {
namespace {

using test::ModelBuilder;
using TP = onnx::TensorProto;

// A float32 input goes through a cast to fp16 and the result back to fp32;
// the shape arithmetic of a PyTorch-style reshape is folded away.
TEST(OnnxImporter, WritesTheProgramWithCastsAtTheBoundaryAndFoldedShapes) {
  // The reshape target is computed in the graph: Shape of x, Gather of index 1 (3), Unsqueeze to
  // [3], Concat with [2]. This should fold to the constant [3, 2].
  ModelBuilder m;
  m.input("x", TP::FLOAT, {2, 3}).output("y", TP::FLOAT, {3, 2});
  m.ints("two", {1}, {2});
  m.node("Shape", {"x"}, {"s"});
  m.node("Gather", {"s", "one"}, {"d1"});
  // `one` and `zero` are added after the nodes that read them, so folding cannot depend on the
  // order in which constants are declared.
  m.ints("one", {}, {1});
  m.node("Unsqueeze", {"d1", "zero"}, {"d1v"});
  m.ints("zero", {1}, {0});
  m.node("Concat", {"d1v", "two"}, {"shape"});
  // Node 3 is the Concat (0 Shape, 1 Gather, 2 Unsqueeze).
  ModelBuilder::attr(*m.proto().mutable_graph()->mutable_node(3), "axis", 0);
  m.node("Reshape", {"x", "shape"}, {"r"});
  m.node("Relu", {"r"}, {"y"});
  ImportedProgram p = import_onnx(m.bytes(), "", {});
  // Compares only from the main function on, skipping the text before it.
  const std::string body = p.mil_text.substr(p.mil_text.find("    func main"));
  // The whole shape chain disappears into a literal [3, 2]. Relu writes `y_1`, so the final cast
  // back to fp32 can carry the graph output name `y`.
  EXPECT_EQ(body,
            "    func main<ios18>(tensor<fp32, [2, 3]> x) {\n"
            "        tensor<fp16, [2, 3]> x_fp16 = cast(dtype = string(\"fp16\"), x = x)[name = string(\"x_fp16\")];\n"
            "        tensor<fp16, [3, 2]> r = reshape(shape = tensor<int32, [2]>([3, 2]), x = x_fp16)"
            "[name = string(\"r\")];\n"
            "        tensor<fp16, [3, 2]> y_1 = relu(x = r)[name = string(\"y_1\")];\n"
            "        tensor<fp32, [3, 2]> y = cast(dtype = string(\"fp32\"), x = y_1)[name = string(\"y\")];\n"
            "    } -> (y);\n"
            "}\n");
  ASSERT_EQ(p.inputs.size(), 1u);
  EXPECT_EQ(p.inputs[0].type, MilType::fp32);
  // No constant here reaches ten elements, so nothing goes to the weight file.
  EXPECT_TRUE(p.weight_file.empty());
}

// Initialisers of ten or more elements become blob records of one weight
// file, one record per distinct payload.
TEST(OnnxImporter, WritesLargeConstantsAsBlobRecordsOfOneFile) {
  // Three 12-element initialisers, where `u` has the same values as `w`.
  ModelBuilder m;
  m.input("x", TP::FLOAT, {2, 12}).output("y", TP::FLOAT, {2, 12});
  std::vector<float> w(12), v(12);
  for (int i = 0; i < 12; ++i) {
    w[size_t(i)] = 0.5f * float(i);
    v[size_t(i)] = -0.25f * float(i);
  }
  m.floats("w", {12}, w).floats("v", {12}, v).floats("u", {12}, w);
  m.node("Add", {"x", "w"}, {"t"});
  m.node("Mul", {"t", "v"}, {"s"});
  m.node("Sub", {"s", "u"}, {"y"});
  ImportedProgram p = import_onnx(m.bytes(), "", {});
  const std::string blob = "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
  for (const char* expected : {"tensor<fp16, [12]> w = const()[name = string(\"w\"), val = tensor<fp16, [12]>",
                               "tensor<fp16, [12]> u = const()[name = string(\"u\"), val = tensor<fp16, [12]>"}) {
    // `w` and `u` have equal payloads and must both point at the record at offset 64. `v` gets its
    // own record at 192.
    EXPECT_NE(p.mil_text.find(expected + blob + "64)))];"), std::string::npos) << p.mil_text;
  }
  EXPECT_NE(p.mil_text.find("val = tensor<fp16, [12]>" + blob + "192)))];"), std::string::npos) << p.mil_text;
  // Layout checked: a 64-byte file header with the record count at byte 0, then two records at 64
  // and 192. Each record has 64 bytes before its 24-byte fp16 payload, so the file ends at 192 +
  // 64 + 24 = 280.
  ASSERT_EQ(p.weight_file.size(), 192u + 64 + 24);
  uint32_t count, sentinel, dtype;
  uint16_t third;
  std::memcpy(&count, &p.weight_file[0], 4);
  std::memcpy(&sentinel, &p.weight_file[192], 4);
  std::memcpy(&dtype, &p.weight_file[196], 4);
  // Element 2 of the first payload: the payload starts at 128, and 2 elements of 2 bytes add 4.
  std::memcpy(&third, &p.weight_file[128 + 4], 2);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sentinel, 0xDEADBEEFu);
  EXPECT_EQ(dtype, 1u);
  EXPECT_EQ(third, 0x3C00);  // w[2] = 1.0 in fp16
}

// Declared early so tests above the definition can use the default arguments. It returns the
// exception text or "(imported)".
std::string import_error(const std::string& bytes, const ShapeBindings& shapes = {}, const std::string& folder = "");

// Opset 18 moved Reduce* axes into an input and gave Split num_outputs; the
// library here knows opset 17, so such a model is read in its opset 17 form.
TEST(OnnxImporter, ReadsOpset18ModelsInTheirOpset17Form) {
  // ReduceMean's axes input -1 must become axes [1] on rank 2. Split with num_outputs 2 on a size
  // of 4 must become split_sizes [2, 2].
  ModelBuilder m(18);
  m.input("x", TP::FLOAT, {2, 4}).output("a", TP::FLOAT, {2, 1}).output("b", TP::FLOAT, {2, 2});
  m.ints("axes", {1}, {-1});
  m.node("ReduceMean", {"x", "axes"}, {"a"});
  auto& split = m.node("Split", {"x"}, {"b", "c"});
  ModelBuilder::attr(split, "axis", 1);
  ModelBuilder::attr(split, "num_outputs", 2);
  ImportedProgram p = import_onnx(m.bytes(), "", {});
  EXPECT_NE(p.mil_text.find("reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = x_fp16)"),
            std::string::npos) << p.mil_text;
  EXPECT_NE(p.mil_text.find("split(axis = int32(1), split_sizes = tensor<int32, [2]>([2, 2]), x = x_fp16)"),
            std::string::npos) << p.mil_text;
  // Pad at opset 18 has no opset-17 reading here, so it is refused with the opset named.
  ModelBuilder pad(18);
  pad.input("x", TP::FLOAT, {2}).output("y", TP::FLOAT, {4});
  pad.ints("pads", {2}, {1, 1});
  pad.node("Pad", {"x", "pads"}, {"y"});
  EXPECT_EQ(import_error(pad.bytes()), "node 'y' (Pad) at opset 18: its opset 18 form is not supported (ONNX's "
                                       "library here knows opsets up to 17)");
}

// A Gemm of matrices at an opset below 7 goes through ONNX's version
// converter, which the check of A's and B's ranks lets through.
TEST(OnnxImporter, ConvertsAnOldGemmOfMatrices) {
  ModelBuilder m(6);
  m.input("a", TP::FLOAT, {3, 7}).input("b", TP::FLOAT, {7, 2}).input("c", TP::FLOAT, {3, 2});
  m.output("y", TP::FLOAT, {3, 2});
  m.node("Gemm", {"a", "b", "c"}, {"y"});
  // "(imported)" means no exception was thrown.
  EXPECT_EQ(import_error(m.bytes()), "(imported)");
}

// Catches any std::exception and returns its message. The folder and shape bindings pass straight
// through to `import_onnx`.
std::string import_error(const std::string& bytes, const ShapeBindings& shapes, const std::string& folder) {
  try {
    import_onnx(bytes, folder, shapes);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(imported)";
}

// A one-Relu model that tests build on. They append nodes after `y` and rename graph output 0 to
// the last node's output.
ModelBuilder relu_model(const std::vector<int64_t>& dims, const std::string& symbol = "") {
  ModelBuilder m;
  m.input("x", TP::FLOAT, dims, symbol).output("y", TP::FLOAT, dims);
  m.node("Relu", {"x"}, {"y"});
  return m;
}

// float32's lowest, the mask fill PyTorch exports write, saturates to the
// fp16 range instead of becoming an infinity; infinities stay what they are.
TEST(OnnxImporter, SaturatesTheFloat32MaskSentinelToTheFp16Range) {
  ModelBuilder m = relu_model({3});
  // -FLT_MAX must become -65504 and FLT_MAX 65504, while -inf stays -inf.
  m.floats("fill", {3}, {-3.4028234663852886e38f, 3.4028234663852886e38f, -INFINITY});
  m.node("Add", {"y", "fill"}, {"z"});
  // Renaming output 0 makes the Add, not the Relu, the graph's result.
  m.proto().mutable_graph()->mutable_output(0)->set_name("z");
  ImportedProgram p = import_onnx(m.bytes(), "", {});
  EXPECT_NE(p.mil_text.find("val = tensor<fp16, [3]>([-65504, 65504, -inf])"), std::string::npos) << p.mil_text;
}

TEST(OnnxImporter, RefusesWhatItCannotImportNamingIt) {
  // Kept whole so a truncated copy can be made for the parse-error case.
  const std::string good = relu_model({2, 3}).bytes();

  ModelBuilder unsupported;
  // Hardmax and Shrink are both unsupported, with a supported Relu between them. The expected
  // message lists both, so the importer reports every unsupported node, not only the first.
  unsupported.input("x", TP::FLOAT, {4}).output("z", TP::FLOAT, {4});
  unsupported.node("Hardmax", {"x"}, {"h"});
  unsupported.node("Relu", {"h"}, {"r"});
  unsupported.node("Shrink", {"r"}, {"z"});

  // Pad's wrap mode (from a later opset) has no MIL counterpart here.
  ModelBuilder bad_attribute = relu_model({1, 2, 4});
  // For rank 3, pads hold begins {0, 0, 1} and ends {0, 0, 1}. Dim 2 grows from 4 to 6, which is
  // why the output shape is set to 6.
  bad_attribute.ints("pads", {6}, {0, 0, 1, 0, 0, 1});
  auto& pad = bad_attribute.node("Pad", {"y", "pads"}, {"p"});
  auto* mode = pad.add_attribute();
  mode->set_name("mode");
  mode->set_type(onnx::AttributeProto::STRING);
  mode->set_s("wrap");
  bad_attribute.proto().mutable_graph()->mutable_output(0)->set_name("p");
  bad_attribute.proto().mutable_graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(2)->set_dim_value(6);

  ModelBuilder short_data = relu_model({2});
  // Shape {4} with only three values.
  short_data.floats("w", {4}, {1, 2, 3});
  short_data.node("Add", {"y", "w"}, {"z"});

  ModelBuilder overflow = relu_model({2});
  // 2^20 times 2^20 is 2^40 elements, far beyond 2^31, so the shape is refused before any data is
  // read.
  overflow.floats("w", {1 << 20, 1 << 20}, {});

  ModelBuilder big = relu_model({2});
  // Unlike the float32 extremes above, 1e6 is refused, not saturated.
  big.floats("big", {2}, {1.0f, 1e6f});
  big.node("Add", {"y", "big"}, {"z"});
  big.proto().mutable_graph()->mutable_output(0)->set_name("z");

  ModelBuilder huge_int;
  huge_int.input("n", TP::INT64, {2}).output("z", TP::INT64, {2});
  // 2^40 = 1099511627776 is beyond int32.
  huge_int.ints("far", {1}, {int64_t(1) << 40});
  huge_int.node("Add", {"n", "far"}, {"z"});

  // An output nothing defines, at an opset old enough for the version converter.
  ModelBuilder undefined_output(9);
  // `v` is declared as an output, but no node writes it.
  undefined_output.input("x", TP::FLOAT, {2}).output("y", TP::FLOAT, {2}).output("v", TP::FLOAT, {2});
  undefined_output.node("Relu", {"x"}, {"y"});

  // A Gemm whose B is a vector, at an opset the converter takes through Gemm's
  // change of broadcasting.
  ModelBuilder vector_gemm(5);
  vector_gemm.input("a", TP::FLOAT, {3, 7}).input("b", TP::FLOAT, {7}).input("c", TP::FLOAT, {1});
  vector_gemm.output("y", TP::FLOAT, {3, 3});
  // The messages name a node by its name when one is set ('g', 'ln') and otherwise by its output
  // ('p', 'h', 'z').
  vector_gemm.node("Gemm", {"a", "b", "c"}, {"y"}).set_name("g");

  ModelBuilder zero_stride = relu_model({1, 2, 4});
  auto& strided = zero_stride.node("MaxPool", {"y"}, {"p"});
  auto* kernel = strided.add_attribute();
  kernel->set_name("kernel_shape");
  kernel->set_type(onnx::AttributeProto::INTS);
  kernel->add_ints(2);
  auto* stride = strided.add_attribute();
  stride->set_name("strides");
  stride->set_type(onnx::AttributeProto::INTS);
  // A stride of 0 with kernel 2 must be refused rather than imported.
  stride->add_ints(0);
  zero_stride.proto().mutable_graph()->mutable_output(0)->set_name("p");

  ModelBuilder no_outputs;
  // No graph inputs or outputs, only a constant feeding a Relu.
  no_outputs.floats("c", {2}, {1, 2});
  no_outputs.node("Relu", {"c"}, {"r"});

  ModelBuilder scalar_norm(17);
  // With a rank-0 `x`, LayerNormalization's default axis -1 has no dimension to name.
  scalar_norm.input("x", TP::FLOAT, {}).input("s", TP::FLOAT, {1}).output("y", TP::FLOAT, {});
  scalar_norm.node("LayerNormalization", {"x", "s"}, {"y", "mean", "inv"}).set_name("ln");

  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"scalar layer norm", scalar_norm.bytes(),
       "node 'ln' (LayerNormalization): attribute axis = -1 is out of range for an input of rank 0"},
      {"zero stride", zero_stride.bytes(), "node 'p' (MaxPool): attribute strides = 0 must be positive"},
      {"undefined output", undefined_output.bytes(), "output 'v' is produced by no node"},
      {"vector B before conversion", vector_gemm.bytes(),
       "node 'g' (Gemm) at opset 5: input B must be a matrix of known shape to convert the model to opset 13"},
      {"no outputs", no_outputs.bytes(), "the model has no outputs"},
      {"not protobuf", "definitely not a model", "not an ONNX model: the file cannot be parsed (malformed or truncated)"},
      {"truncated", good.substr(0, good.size() - 7), "not an ONNX model: the file cannot be parsed (malformed or truncated)"},
      {"empty", "", "not an ONNX model: the file cannot be parsed (malformed or truncated)"},
      {"symbolic dim", relu_model({-1, 3}, "batch").bytes(), "input 'x' dimension 0 is symbolic ('batch'): give its size"},
      {"every unsupported op", unsupported.bytes(),
       "unsupported operations at opset 13: node 'h' (Hardmax), node 'z' (Shrink)"},
      {"attribute", bad_attribute.bytes(), "node 'p' (Pad) at opset 13: attribute mode = wrap is not supported"},
      {"short data", short_data.bytes(), "tensor 'w' holds 3 values, its shape needs 4"},
      {"overflow", overflow.bytes(), "tensor 'w': shape overflows (more than 2^31 elements)"},
      {"beyond fp16", big.bytes(), "constant 'big' holds 1000000, beyond the fp16 range (65504)"},
      {"beyond int32", huge_int.bytes(), "constant 'far' holds 1099511627776, beyond the int32 range"},
  };
  for (const Case& c : cases) {
    // Matches by substring, so a message may carry extra text around the expected part.
    EXPECT_NE(import_error(c.bytes).find(c.expected), std::string::npos) << c.what << ": " << import_error(c.bytes);
  }
  ShapeBindings batch;
  batch.dims["batch"] = 4;
  // Binding the symbol 'batch' to 4 lets the symbolic model import.
  EXPECT_EQ(import_error(relu_model({-1, 3}, "batch").bytes(), batch), "(imported)");
  batch.dims["bacth"] = 4;
  // A size for a symbol no input has is refused, even though 'batch' is also bound correctly.
  EXPECT_EQ(import_error(relu_model({-1, 3}, "batch").bytes(), batch), "a size is given for 'bacth', which no input has");
}

// A constant of 2^32 elements asked for by a two-element shape is refused
// promptly, never built.
TEST(OnnxImporter, NeverBuildsHugeConstantsFromSmallShapes) {
  // 2^16 times 2^16 is 2^32 elements. ReduceSum with keepdims 0 reduces it to a scalar added to
  // `y`. The error must name the ConstantOfShape node, so the refusal comes before any allocation.
  ModelBuilder m = relu_model({2});
  m.ints("shape", {2}, {int64_t(1) << 16, int64_t(1) << 16});
  m.node("ConstantOfShape", {"shape"}, {"big"});
  ModelBuilder::attr(m.node("ReduceSum", {"big"}, {"s"}), "keepdims", 0);
  m.node("Add", {"y", "s"}, {"z"});
  m.proto().mutable_graph()->mutable_output(0)->set_name("z");
  EXPECT_NE(import_error(m.bytes()).find("node 'big' (ConstantOfShape): shape overflows (more than 2^31 elements)"),
            std::string::npos) << import_error(m.bytes());
}

TEST(OnnxImporter, ReadsExternalDataOnlyFromInsideTheModelsFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute(fs::temp_directory_path()) / "vorn_onnx_external";
  // Clears anything left by an earlier run before the files are created.
  fs::remove_all(dir);
  fs::create_directories(dir / "model");
  const float values[4] = {1, 2, 3, 4};
  // The same 16 bytes are written inside the model's folder and one level above it.
  for (const fs::path& p : {dir / "model" / "w.bin", dir / "outside.bin"}) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(values), sizeof values);
  }
  // Builds a model whose initialiser `w` has `count` float elements read from the external file at
  // `location`.
  auto model_with = [&](const std::string& location, int64_t count) {
    ModelBuilder m = relu_model({4});
    auto* t = m.proto().mutable_graph()->add_initializer();
    t->set_name("w");
    t->set_data_type(TP::FLOAT);
    t->add_dims(count);
    t->set_data_location(TP::EXTERNAL);
    auto* e = t->add_external_data();
    e->set_key("location");
    e->set_value(location);
    m.node("Add", {"y", "w"}, {"z"});
    m.proto().mutable_graph()->mutable_output(0)->set_name("z");
    return m.bytes();
  };
  const std::string folder = (dir / "model").string();
  EXPECT_EQ(import_error(model_with("w.bin", 4), {}, folder), "(imported)");
  // Both a `..` path and an absolute path are refused.
  EXPECT_NE(import_error(model_with("../outside.bin", 4), {}, folder).find("external data '../outside.bin' leaves the model's folder"),
            std::string::npos);
  EXPECT_NE(import_error(model_with((dir / "outside.bin").string(), 4), {}, folder).find("is not a relative path"),
            std::string::npos);
  // The link sits inside the folder but points outside. It must still be refused, so the check
  // follows the link target, not only the path text.
  fs::create_symlink(dir / "outside.bin", dir / "model" / "link.bin");
  EXPECT_NE(import_error(model_with("link.bin", 4), {}, folder).find("leaves the model's folder"), std::string::npos);
  // 8 floats need 32 bytes, but the file holds 16.
  EXPECT_NE(import_error(model_with("w.bin", 8), {}, folder).find("the shape needs 32"), std::string::npos);
  // With no folder, external data has nothing to resolve against.
  EXPECT_NE(import_error(model_with("w.bin", 4), {}, "").find("the model was given as bytes"), std::string::npos);
  fs::remove_all(dir);
}

// The C entry points: a handle that describes the program, and the folder.
// MatMul by a constant matrix then Add of a constant bias becomes one
// linear; with a bias that is not a constant both ops stay. Either way the
// result is x W + b, checked in double precision.
TEST(OnnxImporter, FusesMatMulThenConstantBiasIntoLinear) {
  // Row-major 2 x 4 input. `w` is 4 x 3, so the result is 2 x 3.
  const std::vector<float> x = {0.5f, -1, 2, 0.25f, -0.75f, 1.5f, 3, -2};  // [2, 4]
  const std::vector<float> w = {1, -2, 0.5f, 0.25f, 3, -1, -0.5f, 2, 1.5f, 2, -0.25f, -3};  // [4, 3]
  const std::vector<float> b = {0.125f, -4, 2.5f};
  struct Case {
    bool constant_bias;
    const char* expected_op;
    const char* absent_op;
  } cases[] = {{true, "linear(", "matmul("}, {false, "matmul(", "linear("}};
  for (const Case& k : cases) {
    ModelBuilder m;
    m.input("x", TP::FLOAT, {2, 4}).output("y", TP::FLOAT, {2, 3});
    // The bias is either an initialiser (fused into linear) or a graph input fed at run time
    // (matmul then add).
    if (k.constant_bias) {
      m.floats("b", {3}, b);
    } else {
      m.input("b", TP::FLOAT, {3});
    }
    m.floats("w", {4, 3}, w);
    m.node("MatMul", {"x", "w"}, {"xw"});
    m.node("Add", {"xw", "b"}, {"y"});
    const std::string bytes = m.bytes();
    const std::string text = import_onnx(bytes, "", {}).mil_text;
    EXPECT_NE(text.find(k.expected_op), std::string::npos) << text;
    EXPECT_EQ(text.find(k.absent_op), std::string::npos) << text;
    // `nullptr, 0` passes no shape bindings. None are needed, since every dim is fixed.
    libvorn_mil_t* h = libvorn_onnx_load_bytes(bytes.data(), bytes.size(), nullptr, 0);
    ASSERT_NE(h, nullptr) << libvorn_last_error();
    float y[6] = {};
    std::vector<libvorn_named_input_t> in = {{"x", x.data(), x.size() * sizeof(float)}};
    if (!k.constant_bias) in.push_back({"b", b.data(), b.size() * sizeof(float)});
    libvorn_named_output_t out{"y", y, sizeof y};
    ASSERT_EQ(libvorn_mil_execute_named(h, in.data(), in.size(), &out, 1), 0) << libvorn_last_error();
    // Released before checking the results, because `y` is a buffer the caller owns.
    libvorn_mil_release(h);
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 3; ++j) {
        double want = b[size_t(j)];
        // The reference sums x W + b in double. The tolerance of 1e-2 + 1e-3 |want| leaves room
        // for fp16 arithmetic inside the program.
        for (int t = 0; t < 4; ++t) want += double(x[size_t(i * 4 + t)]) * double(w[size_t(t * 3 + j)]);
        EXPECT_NEAR(y[i * 3 + j], want, 1e-2 + 1e-3 * std::fabs(want)) << i << "," << j;
      }
    }
  }
}

// Negative pads remove elements (ONNX's Pad from opset 11); the expected
// results are written out by hand from x = [[1, 2, 3, 4], [5, 6, 7, 8]].
TEST(OnnxImporter, PadsWithNegativeAmountsRemoveElements) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::vector<int64_t> pads;  // [begin0, begin1, end0, end1]
    const char* mode;
    std::vector<int64_t> dims;
    std::vector<float> expected;
  } cases[] = {
      {{0, -1, 0, 2}, "constant", {2, 5}, {2, 3, 4, 0, 0, 6, 7, 8, 0, 0}},
      {{1, 0, -1, -2}, "constant", {2, 2}, {0, 0, 1, 2}},
      {{0, 1, -1, 0}, "edge", {1, 5}, {1, 1, 2, 3, 4}},
      {{-1, 1, 0, 0}, "reflect", {1, 5}, {6, 5, 6, 7, 8}},
  };
  // Traces from x: {0, -1, 0, 2} drops column 0 and appends two zero columns. {1, 0, -1, -2}
  // prepends a zero row, drops the last row and the last two columns. Edge mode repeats column 0
  // after dropping row 1. Reflect drops row 0 and mirrors 6 in front of [5, 6, 7, 8].
  for (const Case& k : cases) {
    ModelBuilder m;
    m.input("x", TP::FLOAT, {2, 4}).output("y", TP::FLOAT, k.dims);
    m.ints("pads", {4}, k.pads);
    auto& pad = m.node("Pad", {"x", "pads"}, {"y"});
    auto* mode = pad.add_attribute();
    mode->set_name("mode");
    mode->set_type(onnx::AttributeProto::STRING);
    mode->set_s(k.mode);
    const std::string bytes = m.bytes();
    libvorn_mil_t* h = libvorn_onnx_load_bytes(bytes.data(), bytes.size(), nullptr, 0);
    ASSERT_NE(h, nullptr) << k.mode << ": " << libvorn_last_error();
    // Filled with -1 so any element the program never writes shows up as a mismatch.
    std::vector<float> y(k.expected.size(), -1.0f);
    libvorn_named_input_t in{"x", x.data(), x.size() * sizeof(float)};
    libvorn_named_output_t out{"y", y.data(), y.size() * sizeof(float)};
    ASSERT_EQ(libvorn_mil_execute_named(h, &in, 1, &out, 1), 0) << libvorn_last_error();
    libvorn_mil_release(h);
    EXPECT_EQ(y, k.expected) << k.mode << " pads " << k.pads[0] << "," << k.pads[1] << "," << k.pads[2] << "," << k.pads[3];
  }
}

TEST(OnnxImporter, CApiLoadsAndConvertsWithShapesForSymbolicDimensions) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "vorn_onnx_c_api";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string bytes = relu_model({-1, 3}, "batch").bytes();
  std::ofstream((dir / "m.onnx").string(), std::ios::binary) << bytes;
  // Without a binding for 'batch' the load fails, and the error is prefixed with the entry point's
  // name.
  EXPECT_EQ(libvorn_onnx_load((dir / "m.onnx").string().c_str(), nullptr, 0), nullptr);
  EXPECT_NE(std::string(libvorn_last_error()).find("libvorn_onnx_load: input 'x' dimension 0 is symbolic ('batch')"),
            std::string::npos);
  // Binds by symbol: the name 'batch', -1 in the second field, and one size, 2.
  libvorn_onnx_shape_t batch{"batch", -1, {2}};
  libvorn_mil_t* h = libvorn_onnx_load((dir / "m.onnx").string().c_str(), &batch, 1);
  ASSERT_NE(h, nullptr) << libvorn_last_error();
  libvorn_tensor_info_t info{};
  ASSERT_EQ(libvorn_mil_input_info(h, 0, &info), 0);
  EXPECT_STREQ(info.name, "x");
  EXPECT_EQ(info.dtype, LIBVORN_DTYPE_FP32);
  EXPECT_EQ(info.rank, 2);
  // The symbolic dim resolved to the bound 2.
  EXPECT_EQ(info.dims[0], 2);
  const float x[6] = {-1, 2, -3, 4, -5, 6};
  float y[6] = {};
  libvorn_named_input_t in{"x", x, sizeof x};
  libvorn_named_output_t out{"y", y, sizeof y};
  ASSERT_EQ(libvorn_mil_execute_named(h, &in, 1, &out, 1), 0) << libvorn_last_error();
  // Relu keeps positive values and zeroes the rest.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], x[i] > 0 ? x[i] : 0.0f);
  libvorn_mil_release(h);

  // Binds by input name instead: 'x' with 2 and both dims, so batch becomes 5. This should show in
  // the converted folder's output shape.
  libvorn_onnx_shape_t whole{"x", 2, {5, 3}};
  ASSERT_EQ(libvorn_onnx_convert((dir / "m.onnx").string().c_str(), (dir / "folder").string().c_str(), &whole, 1), 0)
      << libvorn_last_error();
  libvorn_mil_t* loaded = libvorn_mil_load((dir / "folder").string().c_str());
  ASSERT_NE(loaded, nullptr) << libvorn_last_error();
  ASSERT_EQ(libvorn_mil_output_info(loaded, 0, &info), 0);
  EXPECT_EQ(info.dims[0], 5);
  libvorn_mil_release(loaded);
  // A null model path returns LIBVORN_ERR_INVALID, not a crash.
  EXPECT_EQ(libvorn_onnx_convert(nullptr, "x", nullptr, 0), LIBVORN_ERR_INVALID);
  // Unparsable bytes give a null handle and an error prefixed with `libvorn_onnx_load_bytes`.
  EXPECT_EQ(libvorn_onnx_load_bytes("junk", 4, nullptr, 0), nullptr);
  EXPECT_NE(std::string(libvorn_last_error()).find("libvorn_onnx_load_bytes: not an ONNX model"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::onnx_import
