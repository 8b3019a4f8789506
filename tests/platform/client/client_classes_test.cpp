// The client connection's classes as the bridge drives them: the order of
// compile, load, map and evaluate, the attributes a loaded model reports, and
// what each message refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/framework.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::sel;
using foundation::Value;

// A one-layer bundle in -> out (2 -> 2 channels, identity weights).
void write_identity_bundle(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "model.espresso.net")
      << "{\"storage\":\"model.espresso.weights\",\"layers\":[{\"type\":\"inner_product\",\"name\":\"fc\","
         "\"bottom\":\"in\",\"top\":\"out\",\"nB\":2,\"nC\":2,\"blob_weights\":1}]}";
  std::ofstream(dir / "model.espresso.shape")
      << "{\"layer_shapes\":{\"in\":{\"n\":1,\"h\":1,\"w\":1,\"k\":2},\"out\":{\"n\":1,\"h\":1,\"w\":1,\"k\":2}}}";
  std::ofstream(dir / "metadata.json") << "{\"inputSchema\":[{\"name\":\"in\"}],\"outputSchema\":[{\"name\":\"out\"}]}";
  std::string weights(64, '\0');
  // Each pair is {byte offset, value} in the 64-byte header; the last value, 16, is the payload
  // size of the four floats appended after it.
  const uint32_t header[4][2] = {{0, 2}, {16, 24}, {24, 1}, {32, 16}};
  for (const auto& f : header) std::memcpy(&weights[f[0]], &f[1], 4);
  // A row-major 2 by 2 identity, so each output channel copies its input channel unchanged.
  const float identity[4] = {1, 0, 0, 1};
  weights.append(reinterpret_cast<const char*>(identity), 16);
  std::ofstream(dir / "model.espresso.weights", std::ios::binary) << weights;
}

class ClientClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    // One fixed directory shared by every test, cleared before the bundle is written.
    dir_ = fs::temp_directory_path() / "client_classes_bundle";
    fs::remove_all(dir_);
    write_identity_bundle(dir_);
    framework_ = neural_engine::make_framework();
    // The client comes from the class's sharedConnection; the model is built from the bundle
    // directory, given as both URL and key, and is neither compiled nor loaded yet.
    client_ = foundation::send(framework_->class_named("_ANEClient"), sel("sharedConnection")).as_object();
    model_ = foundation::send(framework_->class_named("_ANEModel"), sel("modelAtURL:key:"),
                              {Value(foundation::FileUrl{dir_.string()}), Value(dir_.string())})
                 .as_object();
  }
  void TearDown() override {
    // Releases the surfaces stored by the last request call.
    iosurface::release(in_);
    iosurface::release(out_);
    fs::remove_all(dir_);
  }
  // "" on success, else the error's description.
  std::string call(const char* selector, const foundation::Args& args) {
    // Success needs both a true return and an unset error; otherwise the error's description is
    // returned for comparison with the expected text.
    Id error;
    bool ok = foundation::send(client_, sel(selector), args, &error).as_bool();
    return ok && !error ? "" : foundation::error_description(error);
  }
  // Model messages take the model, an empty options dictionary and the qos value 21, in that
  // order.
  std::string model_call(const char* selector) { return call(selector, {Value(model_), Value(Dict{}), Value(21)}); }
  // Creates an input and an output surface of the given byte sizes, keeps them in in_ and out_ for
  // the test and TearDown, and wraps each at offset 0 with shouldRetain true.
  Id request(size_t in_size, size_t out_size) {
    in_ = iosurface::create({{iosurface::kAllocSize, Value(uint64_t(in_size))}});
    out_ = iosurface::create({{iosurface::kAllocSize, Value(uint64_t(out_size))}});
    auto wrap = [&](iosurface::SurfaceRef s) {
      Id object = foundation::send(framework_->class_named("_ANEIOSurfaceObject"), sel("alloc")).as_object();
      return foundation::send(object, sel("initWithIOSurface:startOffset:shouldRetain:"),
                              {Value(s), Value(0), Value(true)})
          .as_object();
    };
    Id object = foundation::send(framework_->class_named("_ANERequest"), sel("alloc")).as_object();
    // The request holds one input and one output, both at index 0; weights buffer, perf stats,
    // procedure index, shared events and transaction handle are passed empty.
    return foundation::send(object,
                            sel("initWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:"
                                "procedureIndex:sharedEvents:transactionHandle:"),
                            {Value(Array{Value(wrap(in_))}), Value(Array{Value(0)}), Value(Array{Value(wrap(out_))}),
                             Value(Array{Value(0)}), Value(), Value(), Value(), Value(), Value()})
        .as_object();
  }
  // Maps the request's surfaces to the model with cacheInference true.
  std::string map(const Id& r) { return call("mapIOSurfacesWithModel:request:cacheInference:error:", {Value(model_), Value(r), Value(true)}); }
  std::string evaluate(const Id& r) {
    return call("doEvaluateDirectWithModel:options:request:qos:error:", {Value(model_), Value(Dict{}), Value(r), Value(21)});
  }
  fs::path dir_;
  std::shared_ptr<foundation::Framework> framework_;
  Id client_, model_;
  iosurface::SurfaceRef in_ = nullptr, out_ = nullptr;
};

// Each step is tried before its prerequisite and must fail with a message naming what is missing,
// then succeeds once the order compile, load, map, evaluate is kept.
TEST_F(ClientClasses, MessagesWorkOnlyInTheirOrder) {
  ASSERT_TRUE(client_ && model_);
  // sharedConnection hands back the same client object on every call.
  EXPECT_EQ(foundation::send(framework_->class_named("_ANEClient"), sel("sharedConnection")).as_object(), client_);
  Id r = request(128, 128);
  ASSERT_TRUE(r);
  const std::string path = dir_.string();
  EXPECT_EQ(model_call("loadModel:options:qos:error:"), "loadModel: " + path + " is not compiled");
  // Attributes appear only after a load; before it the key gives nil.
  EXPECT_TRUE(foundation::value_for_key(model_, "modelAttributes").is_nil());
  EXPECT_EQ(model_call("compileModel:options:qos:error:"), "");
  EXPECT_EQ(map(r), "mapIOSurfaces: " + path + " is not loaded");
  EXPECT_EQ(model_call("loadModel:options:qos:error:"), "");
  EXPECT_EQ(evaluate(r), "doEvaluateDirect: the request's surfaces are not mapped to the model");

  const Value attributes_value = foundation::value_for_key(model_, "modelAttributes");
  const Dict* attributes = attributes_value.as_dict();
  ASSERT_TRUE(attributes);
  const Dict& status = *attributes->at("networkStatusList").as_array()->at(0).as_dict();
  const Dict& live_in = *status.at("liveInputList").as_array()->at(0).as_dict();
  // Each channel of 'in' is one fp16 value padded to a 64-byte plane; two channels make a 128-byte
  // batch stride.
  EXPECT_EQ(live_in.at("planeStride").as_uint(), 64u);
  EXPECT_EQ(live_in.at("batchStride").as_uint(), 128u);

  EXPECT_EQ(map(r), "");
  // One value per plane, at offsets 0 and 64, following planeStride.
  const uint16_t x[2] = {0x3C00, 0xC000};  // 1, -2
  std::memcpy(iosurface::base_address(in_), &x[0], 2);
  std::memcpy(static_cast<uint8_t*>(iosurface::base_address(in_)) + 64, &x[1], 2);
  EXPECT_EQ(evaluate(r), "");
  uint16_t y[2];
  std::memcpy(&y[0], iosurface::base_address(out_), 2);
  std::memcpy(&y[1], static_cast<uint8_t*>(iosurface::base_address(out_)) + 64, 2);
  // The identity weights pass both values through bit for bit.
  EXPECT_EQ(y[0], 0x3C00);
  EXPECT_EQ(y[1], 0xC000);

  // After unmapping, evaluate fails as it did before mapping, and mapping again succeeds.
  foundation::send(client_, sel("unmapIOSurfacesWithModel:request:"), {Value(model_), Value(r)});
  EXPECT_EQ(evaluate(r), "doEvaluateDirect: the request's surfaces are not mapped to the model");
  EXPECT_EQ(map(r), "");
  EXPECT_EQ(model_call("doUnloadModel:options:qos:error:"), "");
  // After unload the model is reported as not loaded even though its surfaces are still mapped, so
  // the load check comes first.
  EXPECT_EQ(evaluate(r), "doEvaluateDirect: " + path + " is not loaded");
}

TEST_F(ClientClasses, MappingRefusesSurfacesSmallerThanTheBlobs) {
  ASSERT_EQ(model_call("compileModel:options:qos:error:"), "");
  ASSERT_EQ(model_call("loadModel:options:qos:error:"), "");
  // The 64-byte input surface is short of the two 64-byte planes 'in' needs; the 128-byte output
  // surface is large enough, so only the input is named.
  EXPECT_EQ(map(request(64, 128)), "mapIOSurfaces: input surface holds 64 bytes; blob 'in' needs 128");
}

TEST_F(ClientClasses, SurfaceWrappersRefuseOffsetsAndASecondInit) {
  auto wrapper_class = framework_->class_named("_ANEIOSurfaceObject");
  iosurface::SurfaceRef s = iosurface::create({{iosurface::kAllocSize, Value(uint64_t(64))}});
  Id at_offset = foundation::send(wrapper_class, sel("alloc")).as_object();
  // A start offset other than 0 is refused: init returns nil.
  EXPECT_TRUE(foundation::send(at_offset, sel("initWithIOSurface:startOffset:shouldRetain:"),
                               {Value(s), Value(64), Value(true)})
                  .is_nil());
  Id twice = foundation::send(wrapper_class, sel("alloc")).as_object();
  const foundation::Args args = {Value(s), Value(0), Value(true)};
  EXPECT_FALSE(foundation::send(twice, sel("initWithIOSurface:startOffset:shouldRetain:"), args).is_nil());
  // A second init on an already initialised wrapper returns nil.
  EXPECT_TRUE(foundation::send(twice, sel("initWithIOSurface:startOffset:shouldRetain:"), args).is_nil());
  // at_offset still exists here, so its refused init kept no reference to s.
  EXPECT_EQ(iosurface::retain_count(s), 2);  // the caller's and the one wrapper's
  // Dropping the only Id to the wrapper releases its retain on s.
  twice.reset();
  EXPECT_EQ(iosurface::retain_count(s), 1);
  iosurface::release(s);
}

}  // namespace
}  // namespace vorn::test
