// The framework classes on the real engine: what the bridge relies on from a
// compiled and loaded program, seen from the framework side.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <filesystem>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/framework.h"

namespace vorn::test {
namespace {

using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::sel;
using foundation::Value;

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
  static std::string call(const Id& model, const char* selector) {
    Id error;
    bool ok = foundation::send(model, sel(selector), {Value(21), Value(Dict{})}, &error).as_bool();
    return ok && !error ? "" : foundation::error_description(error);
  }
  std::shared_ptr<foundation::Framework> framework_;
};

TEST_F(EngineFramework, CompileLoadAndEvaluate) {
  Id model = make_model(relu_program("relu"));
  ASSERT_EQ(call(model, "compileWithQoS:options:error:"), "");
  ASSERT_EQ(call(model, "loadWithQoS:options:error:"), "");
  std::string dir = foundation::temporary_directory() + *foundation::send(model, sel("hexStringIdentifier")).as_string();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/model.hwx"));
  EXPECT_EQ(foundation::send(model, sel("intermediateBufferHandle")).as_uint(), 0u);

  iosurface::SurfaceRef in = iosurface::create({{iosurface::kAllocSize, Value(49152)}});
  iosurface::SurfaceRef out = iosurface::create({{iosurface::kAllocSize, Value(49152)}});
  auto* x = static_cast<uint16_t*>(iosurface::base_address(in));
  for (int i = 0; i < 256; ++i) x[i] = _cvtss_sh(float(i - 128) / 16, 0);
  auto wrap = [&](iosurface::SurfaceRef s) {
    return foundation::send(framework_->class_named("_ANEIOSurfaceObject"), sel("objectWithIOSurface:"), {Value(s)});
  };
  Id request = foundation::send(
                   framework_->class_named("_ANERequest"),
                   sel("requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"),
                   {Value(Array{wrap(in)}), Value(Array{Value(uint64_t(0))}), Value(Array{wrap(out)}),
                    Value(Array{Value(uint64_t(0))}), Value(), Value(), Value(0)})
                   .as_object();
  Id error;
  ASSERT_TRUE(foundation::send(model, sel("evaluateWithQoS:options:request:error:"),
                               {Value(21), Value(Dict{}), Value(request)}, &error)
                  .as_bool())
      << foundation::error_description(error);
  const auto* y = static_cast<const uint16_t*>(iosurface::base_address(out));
  for (int i = 0; i < 256; ++i) {
    double expected = i < 128 ? 0.0 : double(i - 128) / 16;
    EXPECT_EQ(double(_cvtsh_ss(y[i])), expected) << i;
  }
  iosurface::release(in);
  iosurface::release(out);
}

TEST_F(EngineFramework, CompileErrorIsTheEnginesDiagnostic) {
  Id model = make_model(relu_program("frobnicate"));
  std::string error = call(model, "compileWithQoS:options:error:");
  EXPECT_EQ(error.rfind("model.mil:5:", 0), 0u) << error;
  EXPECT_NE(error.find("frobnicate"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorn::test
