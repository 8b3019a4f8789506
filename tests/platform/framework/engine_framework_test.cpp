// The framework classes on the real engine: what the bridge relies on from a
// compiled and loaded program, seen from the framework side.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/engine/engine_test_util.h"
#include "platform/iosurface/iosurface.h"
#include "platform/foundation/temporary_directory.h"
#include "platform/neural_engine/framework.h"

namespace vorn::test {
namespace {

using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::sel;
using foundation::Value;

// Common program prologue. Each test appends one main function and the closing brace.
const char* const kHeader =
    "program(1.3)\n"
    "[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n"
    "{\n";

std::string relu_program(const char* op) {
  return std::string(kHeader) +
         "    func main<ios18>(tensor<fp16, [1, 16, 1, 16]> x) {\n"
         "        tensor<fp16, [1, 16, 1, 16]> y = " + op + "(x=x)[name=string(\"y\")];\n"
         "    } -> (y);\n"
         "}\n";
}

// make_framework is used without a substitute engine, so these tests compile and run on the real
// one.
class EngineFramework : public ::testing::Test {
 protected:
  void SetUp() override { framework_ = neural_engine::make_framework(); }
  Id make_model(const std::string& text) {
    auto data = std::make_shared<const foundation::Bytes>(text.begin(), text.end());
    Id descriptor = foundation::send(framework_->class_named("_ANEInMemoryModelDescriptor"),
                                     sel("modelWithMILText:weights:optionsPlist:"), {Value(data), Value(Dict{}), Value()})
                        .as_object();
    return foundation::send(framework_->class_named("_ANEInMemoryModel"), sel("inMemoryModelWithDescriptor:"),
                            {Value(descriptor)})
        .as_object();
  }
  // Returns empty only when the call returned true and set no error. Otherwise it returns the
  // error's description.
  static std::string call(const Id& model, const char* selector) {
    Id error;
    bool ok = foundation::send(model, sel(selector), {Value(21), Value(Dict{})}, &error).as_bool();
    return ok && !error ? "" : foundation::error_description(error);
  }
  // Each model's files live under the temporary base in a directory named by its hex identifier.
  // Because the base ends in a slash, plain concatenation builds the path.
  static std::string directory(const Id& model) {
    return foundation::temporary_directory() + *foundation::send(model, sel("hexStringIdentifier")).as_string();
  }
  // Runs the loaded model on 256 fp16 values through evaluateWithQoS.
  std::vector<uint16_t> evaluate(const Id& model, const std::vector<uint16_t>& x) {
    // Both surfaces get the same allocation size. The copy below fills only x.size() * 2 bytes of
    // the input, 512 for a ramp.
    iosurface::SurfaceRef in = iosurface::create({{iosurface::kAllocSize, Value(49152)}});
    iosurface::SurfaceRef out = iosurface::create({{iosurface::kAllocSize, Value(49152)}});
    std::memcpy(iosurface::base_address(in), x.data(), x.size() * 2);
    // Each surface is wrapped in an _ANEIOSurfaceObject, the form the request takes.
    auto wrap = [&](iosurface::SurfaceRef s) {
      return foundation::send(framework_->class_named("_ANEIOSurfaceObject"), sel("objectWithIOSurface:"), {Value(s)});
    };
    // One input and one output, each at index 0, with no weights buffer or perf stats, and
    // procedure 0.
    Id request = foundation::send(
                     framework_->class_named("_ANERequest"),
                     sel("requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"),
                     {Value(Array{wrap(in)}), Value(Array{Value(uint64_t(0))}), Value(Array{wrap(out)}),
                      Value(Array{Value(uint64_t(0))}), Value(), Value(), Value(0)})
                     .as_object();
    Id error;
    bool ok = foundation::send(model, sel("evaluateWithQoS:options:request:error:"),
                               {Value(21), Value(Dict{}), Value(request)}, &error)
                  .as_bool();
    // EXPECT rather than ASSERT, since the helper returns a value. On failure the output is still
    // read back and the caller's checks report the mismatch.
    EXPECT_TRUE(ok) << foundation::error_description(error);
    std::vector<uint16_t> y(x.size());
    std::memcpy(y.data(), iosurface::base_address(out), y.size() * 2);
    // Surfaces are released only after the output has been copied out.
    iosurface::release(in);
    iosurface::release(out);
    return y;
  }
  // Builds 256 fp16 values from -8 to 7.9375 in steps of 1/16, each exact in fp16. For example, i
  // = 0 gives -128/16 = -8 and i = 255 gives 127/16. Rounding mode 0 is round to nearest even.
  static std::vector<uint16_t> ramp() {
    std::vector<uint16_t> x(256);
    for (int i = 0; i < 256; ++i) x[size_t(i)] = _cvtss_sh(float(i - 128) / 16, 0);
    return x;
  }
  std::shared_ptr<foundation::Framework> framework_;
};

TEST_F(EngineFramework, CompileLoadAndEvaluate) {
  Id model = make_model(relu_program("relu"));
  // Compile must come before load, and both must report no error.
  ASSERT_EQ(call(model, "compileWithQoS:options:error:"), "");
  ASSERT_EQ(call(model, "loadWithQoS:options:error:"), "");
  // Compilation leaves model.hwx in the model's directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(directory(model) + "/model.hwx"));
  // A loaded program that fits on chip reports a zero handle.
  EXPECT_EQ(foundation::send(model, sel("intermediateBufferHandle")).as_uint(), 0u);
  auto y = evaluate(model, ramp());
  for (int i = 0; i < 256; ++i) {
    // On the ramp, relu maps the first 128 negative inputs to 0, and i = 130 gives 2/16 = 0.125.
    // Exact equality holds because every input and result is exact in fp16.
    double expected = i < 128 ? 0.0 : double(i - 128) / 16;
    EXPECT_EQ(double(_cvtsh_ss(y[size_t(i)])), expected) << i;
  }
}

// The model runs the program file on disk: another program's file copied over
// it is what runs after the next load, not before.
TEST_F(EngineFramework, ReplacedProgramFileRunsAfterTheNextLoad) {
  // Two models, each compiled and loaded in its own directory.
  Id relu = make_model(relu_program("relu")), tanh = make_model(relu_program("tanh"));
  for (const Id& m : {relu, tanh}) {
    ASSERT_EQ(call(m, "compileWithQoS:options:error:"), "");
    ASSERT_EQ(call(m, "loadWithQoS:options:error:"), "");
  }
  const auto x = ramp();
  const auto relu_out = evaluate(relu, x);
  // Overwrites relu's program file with tanh's while relu is still loaded.
  std::filesystem::copy_file(directory(tanh) + "/model.hwx", directory(relu) + "/model.hwx",
                             std::filesystem::copy_options::overwrite_existing);
  // The loaded program keeps running unchanged until a reload.
  EXPECT_EQ(evaluate(relu, x), relu_out);
  ASSERT_TRUE(foundation::send(relu, sel("unloadWithQoS:error:"), {Value(21)}).as_bool());
  // After unload and load, relu's model runs tanh's program. The output is checked against tanh
  // computed in double, within one fp16 ulp.
  ASSERT_EQ(call(relu, "loadWithQoS:options:error:"), "");
  auto y = evaluate(relu, x);
  for (size_t i = 0; i < x.size(); ++i) {
    double want = std::tanh(double(_cvtsh_ss(x[i])));
    EXPECT_LE(neural_engine::test::ulps16(_cvtsh_ss(y[i]), want), 1.0) << i;
  }
}

// Two [1, C, 1, S] transposes live at once: exactly 32 MiB fits on chip, a
// few columns more spill, and the loaded model reports it.
TEST_F(EngineFramework, IntermediateBufferHandleReportsAnOnChipMemorySpill) {
  // x is [1, 2048, 1, s]; it is transposed to [1, s, 1, 2048] and back, and the result is added to
  // x, so both transposed tensors are live together. Each holds 2048 * s fp16 values: at s = 4096
  // that is 16 MiB each, 32 MiB for both. s = 4112 adds 16 columns.
  auto two_transposes = [](int s) {
    std::string t = "tensor<fp16, [1, 2048, 1, " + std::to_string(s) + "]>";
    std::string u = "tensor<fp16, [1, " + std::to_string(s) + ", 1, 2048]>";
    return std::string(kHeader) + "    func main<ios18>(" + t + " x) {\n" +
           "        tensor<int32, [4]> p = const()[name=string(\"p\"), val=tensor<int32, [4]>([0, 3, 2, 1])];\n" +
           "        " + u + " a = transpose(perm=p, x=x)[name=string(\"a\")];\n" +
           "        " + t + " b = transpose(perm=p, x=a)[name=string(\"b\")];\n" +
           "        " + t + " y = add(x=b, y=x)[name=string(\"y\")];\n" +
           "    } -> (y);\n}\n";
  };
  Id fits = make_model(two_transposes(4096)), spills = make_model(two_transposes(4112));
  for (const Id& m : {fits, spills}) {
    ASSERT_EQ(call(m, "compileWithQoS:options:error:"), "");
    // Even the spilling program reports no handle before it is loaded.
    EXPECT_EQ(foundation::send(m, sel("intermediateBufferHandle")).as_uint(), 0u);  // not loaded yet
    ASSERT_EQ(call(m, "loadWithQoS:options:error:"), "");
  }
  EXPECT_EQ(foundation::send(fits, sel("intermediateBufferHandle")).as_uint(), 0u);
  // Only the larger program reports a nonzero handle once loaded.
  EXPECT_NE(foundation::send(spills, sel("intermediateBufferHandle")).as_uint(), 0u);
}

TEST_F(EngineFramework, CompileErrorIsTheEnginesDiagnostic) {
  // An unknown op name makes compile itself fail, with the engine's own message.
  Id model = make_model(relu_program("frobnicate"));
  std::string error = call(model, "compileWithQoS:options:error:");
  EXPECT_EQ(error.rfind("model.mil:5:", 0), 0u) << error;
  EXPECT_NE(error.find("frobnicate"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorn::test
