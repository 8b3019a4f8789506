// The in-memory model classes on a fake engine: directories, compile and load
// through files on disk, weights, evaluation through both request paths.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_engine.h"
#include "platform/iosurface/iosurface.h"
#include "platform/foundation/private_files.h"
#include "platform/foundation/temporary_directory.h"
#include "platform/neural_engine/framework.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using foundation::Array;
using foundation::Data;
using foundation::Dict;
using foundation::Id;
using foundation::sel;
using foundation::Value;

// A surface of `size` bytes holding one reference, released on destruction.
struct TestSurface {
  explicit TestSurface(int64_t size) : ref(iosurface::create({{iosurface::kAllocSize, Value(size)}})) {}
  ~TestSurface() { iosurface::release(ref); }
  // The surface memory seen as bytes, for filling inputs and reading outputs.
  uint8_t* bytes() const { return static_cast<uint8_t*>(iosurface::base_address(ref)); }
  iosurface::SurfaceRef ref;
};

// Copies the text's bytes into shared immutable data, the form the descriptor takes for MIL text
// and weight blobs.
Data data_of(const std::string& text) { return std::make_shared<const foundation::Bytes>(text.begin(), text.end()); }

// Creates missing parent directories first, so files can be planted before the model has made its
// directory.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class ModelClasses : public ::testing::Test {
 protected:
  // Every test runs on the fake engine. The four classes are looked up once and must all exist.
  void SetUp() override {
    framework_ = neural_engine::make_framework_with(fake_engine());
    descriptor_class_ = framework_->class_named("_ANEInMemoryModelDescriptor");
    model_class_ = framework_->class_named("_ANEInMemoryModel");
    wrapper_class_ = framework_->class_named("_ANEIOSurfaceObject");
    request_class_ = framework_->class_named("_ANERequest");
    ASSERT_TRUE(descriptor_class_ && model_class_ && wrapper_class_ && request_class_);
  }

  // weights defaults to an empty dictionary. Tests pass a dictionary mapping each name to {offset,
  // data}.
  Id make_model(const std::string& text, Value weights = Dict{}) {
    Id descriptor = foundation::send(descriptor_class_, sel("modelWithMILText:weights:optionsPlist:"),
                                     {Value(data_of(text)), weights, Value()})
                        .as_object();
    return foundation::send(model_class_, sel("inMemoryModelWithDescriptor:"), {Value(descriptor)}).as_object();
  }
  static std::string directory(const Id& model) {
    return foundation::temporary_directory() + *foundation::send(model, sel("hexStringIdentifier")).as_string();
  }
  // Sends a QoS message ending in error:, returning the error text ("" on success).
  static std::string run(const Id& model, const char* selector, foundation::Args args) {
    Id error;
    bool ok = foundation::send(model, sel(selector), args, &error).as_bool();
    // Checks that the return value and the error agree: true comes with no error, false with one.
    EXPECT_EQ(ok, error == nullptr) << selector;
    return ok ? "" : foundation::error_description(error);
  }
  static std::string compile(const Id& model) {
    return run(model, "compileWithQoS:options:error:", {Value(21), Value(Dict{})});
  }
  static std::string load(const Id& model) {
    return run(model, "loadWithQoS:options:error:", {Value(21), Value(Dict{})});
  }
  // Input indices come from the caller, so tests can permute or break them. Outputs are always
  // numbered 0, 1 and so on in order. Malformed indices give a nil request.
  Id make_request(const std::vector<iosurface::SurfaceRef>& inputs, const std::vector<uint64_t>& input_indices,
                  const std::vector<iosurface::SurfaceRef>& outputs) {
    Array in, in_idx, out, out_idx;
    for (auto s : inputs) in.push_back(foundation::send(wrapper_class_, sel("objectWithIOSurface:"), {Value(s)}));
    for (auto k : input_indices) in_idx.push_back(Value(k));
    for (size_t k = 0; k < outputs.size(); ++k) {
      out.push_back(foundation::send(wrapper_class_, sel("objectWithIOSurface:"), {Value(outputs[k])}));
      out_idx.push_back(Value(uint64_t(k)));
    }
    return foundation::send(
               request_class_,
               sel("requestWithInputs:inputIndices:outputs:outputIndices:weightsBuffer:perfStats:procedureIndex:"),
               {Value(in), Value(in_idx), Value(out), Value(out_idx), Value(), Value(), Value(0)})
        .as_object();
  }
  // Runs a request through the program object, as the bridge does.
  static std::string process(const Id& model, const Id& request) {
    // Goes through the model's 'model' key to the inner model and its 'program'. The inner model's
    // string_id is passed too, so the program can check both.
    Id inner = foundation::value_for_key(model, "model").as_object();
    Id program = foundation::value_for_key(inner, "program").as_object();
    Value string_id = foundation::send(inner, sel("string_id"));
    return run(program, "processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:",
               {Value(request), Value(inner), Value(21), Value(0), string_id, Value(Dict{}), Value(0)});
  }
  // The other request path, sent straight to the outer model.
  static std::string evaluate(const Id& model, const Id& request) {
    return run(model, "evaluateWithQoS:options:request:error:", {Value(21), Value(Dict{}), Value(request)});
  }

  std::shared_ptr<foundation::Framework> framework_;
  std::shared_ptr<foundation::Class> descriptor_class_, model_class_, wrapper_class_, request_class_;
};

TEST_F(ModelClasses, DescriptorRefusesMissingTextAndWrongKinds) {
  auto make = [&](Value text, Value weights) {
    return foundation::send(descriptor_class_, sel("modelWithMILText:weights:optionsPlist:"),
                            {text, weights, Value()});
  };
  // Weights may be absent or a dictionary. Text must be data, and a nil descriptor gives a nil
  // model.
  EXPECT_FALSE(make(Value(data_of("fake")), Value()).is_nil());
  EXPECT_FALSE(make(Value(data_of("fake")), Value(Dict{})).is_nil());
  EXPECT_TRUE(make(Value(), Value(Dict{})).is_nil());
  EXPECT_TRUE(make(Value("fake"), Value(Dict{})).is_nil());  // a string, not data
  EXPECT_TRUE(make(Value(data_of("fake")), Value(Array{})).is_nil());
  EXPECT_TRUE(foundation::send(model_class_, sel("inMemoryModelWithDescriptor:"), {Value()}).is_nil());
}

TEST_F(ModelClasses, SameTextGetsDistinctIdentifiersAndDirectories) {
  // Identical text still gives two models, with different lowercase hex identifiers, separate
  // directories and different string_ids.
  Id a = make_model("fake"), b = make_model("fake");
  std::string id_a = *foundation::send(a, sel("hexStringIdentifier")).as_string();
  std::string id_b = *foundation::send(b, sel("hexStringIdentifier")).as_string();
  EXPECT_FALSE(id_a.empty());
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(compile(a), "");
  ASSERT_EQ(compile(b), "");
  EXPECT_TRUE(fs::is_regular_file(directory(a) + "/model.hwx"));
  EXPECT_TRUE(fs::is_regular_file(directory(b) + "/model.hwx"));
  EXPECT_NE(foundation::send(foundation::value_for_key(a, "model").as_object(), sel("string_id")).as_int(),
            foundation::send(foundation::value_for_key(b, "model").as_object(), sel("string_id")).as_int());
}

TEST_F(ModelClasses, CompileErrorCarriesTheEngineText) {
  Id model = make_model("fake fail=model.mil:14:9: unknown operation 'frobnicate'");
  // The error is exactly the text after fail=, untouched by the framework.
  EXPECT_EQ(compile(model), "model.mil:14:9: unknown operation 'frobnicate'");
  Id other = make_model("something else");
  EXPECT_EQ(compile(other), "model.mil:1:1: expected 'fake'");
  // A failed compile leaves no program file behind.
  EXPECT_FALSE(fs::exists(directory(other) + "/model.hwx"));
}

TEST_F(ModelClasses, WeightsComeFromTheDescriptorThenFromTheModelDirectory) {
  // Lookup tries the descriptor dictionary first. A name missing there is read from the model's
  // directory, with @model_path standing for that directory.
  Dict weights{{"@model_path/weights/w.bin", Value(Dict{{"offset", Value(0)}, {"data", Value(data_of("\x05"))}})}};
  Id from_dict = make_model("fake bytes=2 weight=@model_path/weights/w.bin", weights);
  EXPECT_EQ(compile(from_dict), "");

  Id from_disk = make_model("fake bytes=2 weight=@model_path/weights/d.bin");
  EXPECT_EQ(compile(from_disk), "@model_path/weights/d.bin: file not found");
  // The same model compiles once the file exists under its own directory.
  write_file(directory(from_disk) + "/weights/d.bin", "\x07");
  EXPECT_EQ(compile(from_disk), "");

  // A reference that climbs out of the model directory is never read.
  Id escaping = make_model("fake weight=@model_path/../outside.bin");
  // The file really exists one level up, beside the model directory. The not-found error therefore
  // shows the .. path was refused, not merely missing.
  write_file(fs::path(directory(escaping)).parent_path() / "outside.bin", "\x01");
  EXPECT_EQ(compile(escaping), "@model_path/../outside.bin: file not found");
}

TEST_F(ModelClasses, LoadRunsTheProgramFileOnDisk) {
  Id model = make_model("fake bytes=4");
  // Load before compile fails and names the directory where model.hwx was expected.
  EXPECT_EQ(load(model), "no compiled program (.hwx) in " + directory(model));
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(load(model), "");
  Id inner = foundation::value_for_key(model, "model").as_object();
  Id program = foundation::value_for_key(inner, "program").as_object();
  ASSERT_TRUE(inner && program);

  TestSurface in(64), out(64);
  // Bytes 1 and 3 are the high bytes of the two fp16 values, the ones a negating program would
  // flip.
  const uint8_t values[4] = {1, 0x3c, 2, 0x40};
  std::memcpy(in.bytes(), values, 4);
  Id request = make_request({in.ref}, {0}, {out.ref});
  ASSERT_EQ(process(model, request), "");
  EXPECT_EQ(std::memcmp(out.bytes(), values, 4), 0);

  // Replace the file on disk: the next load runs the new program, also
  // through the program object taken before the reload.
  auto file = fake_program_file("fake bytes=4 negate");
  // Overwrites model.hwx with a negating program's file while the old program stays loaded.
  std::ofstream(directory(model) + "/model.hwx", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  EXPECT_EQ(process(model, request), "");
  EXPECT_EQ(out.bytes()[1], 0x3c);  // still the old program until reloaded
  EXPECT_TRUE(foundation::send(model, sel("unloadWithQoS:error:"), {Value(21)}).as_bool());
  // After unload, both request paths give the same not-loaded error.
  EXPECT_EQ(process(model, request), "the model is not loaded");
  EXPECT_EQ(evaluate(model, request), "the model is not loaded");
  ASSERT_EQ(load(model), "");
  Value string_id = foundation::send(inner, sel("string_id"));
  // The program object taken before the reload is reused, and it now runs the new program.
  EXPECT_EQ(run(program, "processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:",
                {Value(request), Value(inner), Value(21), Value(0), string_id, Value(Dict{}), Value(0)}),
            "");
  // 0x3c became 0xbc and 0x40 became 0xc0; bytes 0 and 2 are unchanged.
  EXPECT_EQ(out.bytes()[1], 0xbc);
  EXPECT_EQ(out.bytes()[3], 0xc0);
}

// The program file is read by its exact name and never through a link:
// another ".hwx" beside it, or a link put in its place, is not what runs.
TEST_F(ModelClasses, LoadReadsOnlyItsOwnProgramFile) {
  Id model = make_model("fake bytes=4"), other = make_model("fake bytes=4 negate");
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(compile(other), "");
  // A loader that took any .hwx in the directory would find this negating copy ahead of model.hwx.
  fs::copy_file(directory(other) + "/model.hwx", directory(model) + "/a.hwx");  // sorts first
  ASSERT_EQ(load(model), "");
  TestSurface in(64), out(64);
  const uint8_t values[4] = {1, 0x3c, 2, 0x40};
  std::memcpy(in.bytes(), values, 4);
  ASSERT_EQ(evaluate(model, make_request({in.ref}, {0}, {out.ref})), "");
  EXPECT_EQ(std::memcmp(out.bytes(), values, 4), 0);  // its own program, not the negating one

  fs::remove(directory(model) + "/model.hwx");
  // model.hwx becomes a link to a valid program file. Load must refuse to open it, with the
  // directory and file name at the front of the error.
  fs::create_symlink(directory(other) + "/model.hwx", directory(model) + "/model.hwx");
  const std::string refused = load(model);
  EXPECT_EQ(refused.rfind(directory(model) + ": cannot open model.hwx: ", 0), 0u) << refused;
}

// A link planted at the program file's name is replaced, never written through.
TEST_F(ModelClasses, CompileNeverWritesThroughALink) {
  Id model = make_model("fake");
  // The victim lies outside the model's directory, directly under the temporary base.
  const fs::path victim = foundation::temporary_directory() + "victim_" + foundation::random_name(8);
  write_file(victim, "precious");
  // The directory is made ahead of compile with mode 0700 so it passes the privacy check. The link
  // is then planted at the program file's name.
  fs::create_directory(directory(model));
  fs::permissions(directory(model), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(victim, directory(model) + "/model.hwx");
  ASSERT_EQ(compile(model), "");
  // Compile replaced the link with a real file and left the victim untouched; that new file then
  // loads.
  EXPECT_FALSE(fs::is_symlink(directory(model) + "/model.hwx"));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(load(model), "");
  fs::remove(victim);
}

// A directory at the model's name that others may enter, or that another
// user owns, is neither compiled into nor loaded from.
TEST_F(ModelClasses, DirectoryNotThisUsersAloneIsRefused) {
  // First case: mode 0755 owned by this user, so others may enter.
  std::vector<std::pair<fs::perms, uid_t>> cases = {{fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec,
                                                     geteuid()}};
  const passwd* nobody = getpwnam("nobody");
  // With root and a 'nobody' account, a 0700 directory owned by that other user is also tried.
  if (geteuid() == 0 && nobody) cases.push_back({fs::perms::owner_all, nobody->pw_uid});
  for (const auto& [mode, owner] : cases) {
    Id model = make_model("fake");
    const fs::path dir = directory(model);
    fs::create_directory(dir);
    write_file(dir / "model.hwx", "theirs");
    fs::permissions(dir, mode, fs::perm_options::replace);
    ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);
    const std::string error = compile(model);
    // Both compile and load refuse, and the planted file still reads 'theirs' afterwards.
    EXPECT_NE(error.find("not to this user alone"), std::string::npos) << error;
    EXPECT_NE(load(model).find("not to this user alone"), std::string::npos);
    std::ifstream in(dir / "model.hwx");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
    fs::remove_all(dir);
  }
}

TEST_F(ModelClasses, CorruptProgramFileIsRefusedAtLoad) {
  Id model = make_model("fake");
  ASSERT_EQ(compile(model), "");
  write_file(directory(model) + "/model.hwx", "garbage");
  // Bytes that are not a FAKE program file fail in load's parser. The error is prefixed with the
  // program file's path.
  EXPECT_EQ(load(model), directory(model) + "/model.hwx: not a program file");
}

TEST_F(ModelClasses, ProcessRequestChecksItsModelAndStringId) {
  Id model = make_model("fake bytes=2"), other = make_model("fake bytes=2");
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(load(model), "");
  TestSurface in(64), out(64);
  Id request = make_request({in.ref}, {0}, {out.ref});
  Id inner = foundation::value_for_key(model, "model").as_object();
  Id program = foundation::value_for_key(inner, "program").as_object();
  Id other_inner = foundation::value_for_key(other, "model").as_object();
  int64_t string_id = foundation::send(inner, sel("string_id")).as_int();
  const char* process_sel = "processRequest:model:qos:qIndex:modelStringID:options:returnValue:error:";
  // Another model's inner model is refused even with this model's string_id.
  EXPECT_EQ(run(program, process_sel,
                {Value(request), Value(other_inner), Value(21), Value(0), Value(string_id), Value(Dict{}), Value(0)}),
            "processRequest: the model is not the one this program belongs to");
  // A string_id one off from this model's must fail. Only that some error comes back is checked.
  EXPECT_NE(run(program, process_sel,
                {Value(request), Value(inner), Value(21), Value(0), Value(string_id + 1), Value(Dict{}), Value(0)}),
            "");
  // A nil request is refused.
  EXPECT_EQ(run(program, process_sel,
                {Value(), Value(inner), Value(21), Value(0), Value(string_id), Value(Dict{}), Value(0)}),
            "no request given");
}

TEST_F(ModelClasses, IntermediateBufferHandleReportsSpillOfTheLoadedProgram) {
  // The spill setting makes the fake program report spilling. The handle stays zero until load,
  // and stays zero after it for the plain program.
  Id plain = make_model("fake"), spilling = make_model("fake spill");
  for (const Id& m : {plain, spilling}) {
    ASSERT_EQ(compile(m), "");
    EXPECT_EQ(foundation::send(m, sel("intermediateBufferHandle")).as_uint(), 0u);  // not loaded yet
    ASSERT_EQ(load(m), "");
  }
  EXPECT_EQ(foundation::send(plain, sel("intermediateBufferHandle")).as_uint(), 0u);
  EXPECT_NE(foundation::send(spilling, sel("intermediateBufferHandle")).as_uint(), 0u);
}

TEST_F(ModelClasses, RequestPlacesSurfacesByTheirIndices) {
  // Two 2-byte inputs are concatenated into output 0, so the input at index k lands at offset 2k.
  Id model = make_model("fake inputs=2 bytes=2");
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(load(model), "");
  TestSurface a(64), b(64), out(64);
  a.bytes()[0] = 0xaa;
  b.bytes()[0] = 0xbb;
  // Indices {1, 0} put a at offset 2 and b at offset 0.
  ASSERT_EQ(evaluate(model, make_request({a.ref, b.ref}, {1, 0}, {out.ref})), "");
  EXPECT_EQ(out.bytes()[0], 0xbb);  // b was given index 0
  EXPECT_EQ(out.bytes()[2], 0xaa);

  // Each malformed request is refused when built, so it never reaches evaluate.
  EXPECT_FALSE(make_request({a.ref, b.ref}, {0, 0}, {out.ref}));  // index used twice
  EXPECT_FALSE(make_request({a.ref, b.ref}, {0, 2}, {out.ref}));  // out of range
  EXPECT_FALSE(make_request({a.ref, b.ref}, {0}, {out.ref}));     // counts differ
  EXPECT_FALSE(make_request({nullptr}, {0}, {out.ref}));          // nil wrapper
}

TEST_F(ModelClasses, EvaluationFailureBecomesAnError) {
  Id model = make_model("fake bytes=128");
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(load(model), "");
  TestSurface small(64), out(256);
  // The 64-byte input is smaller than bytes=128, so the fake program's own size check fails and
  // its text becomes the error.
  EXPECT_EQ(evaluate(model, make_request({small.ref}, {0}, {out.ref})), "input 0: surface too small");
}

TEST_F(ModelClasses, SurfaceWrapperHoldsAReference) {
  TestSurface surface(64);
  // The surface starts with the one reference create gave.
  EXPECT_EQ(iosurface::retain_count(surface.ref), 1);
  {
    Value wrapper = foundation::send(wrapper_class_, sel("objectWithIOSurface:"), {Value(surface.ref)});
    ASSERT_FALSE(wrapper.is_nil());
    // The wrapper holds a second reference while it lives, and ioSurface returns the same surface.
    EXPECT_EQ(iosurface::retain_count(surface.ref), 2);
    EXPECT_EQ(foundation::send(wrapper.as_object(), sel("ioSurface")).as_surface(), surface.ref);
  }
  // Leaving the scope drops the wrapper and its reference.
  EXPECT_EQ(iosurface::retain_count(surface.ref), 1);
  // A nil surface gives a nil wrapper.
  EXPECT_TRUE(foundation::send(wrapper_class_, sel("objectWithIOSurface:"), {Value()}).is_nil());
}

// Evaluations on several threads while another thread unloads and reloads:
// each evaluation either runs the loaded program or reports it not loaded.
TEST_F(ModelClasses, ConcurrentEvaluationAndReload) {
  // Four threads each run 200 requests, alternating between evaluate and the program path.
  // Meanwhile one thread unloads and reloads up to 50 times.
  Id model = make_model("fake bytes=64 negate");
  ASSERT_EQ(compile(model), "");
  ASSERT_EQ(load(model), "");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TestSurface in(64), out(64);
      for (int i = 0; i < 200; ++i) {
        // Each round fills every input byte with (t + i) mod 256, so a stale output shows. For
        // example, with t = 1 and i = 3, even output bytes must read 0x04 and odd ones 0x84.
        std::memset(in.bytes(), t + i, 64);
        Id request = make_request({in.ref}, {0}, {out.ref});
        // Any error other than not loaded, or a wrong output, counts as a failure.
        std::string result = (i % 2) ? process(model, request) : evaluate(model, request);
        if (result.empty()) {
          bool right = true;
          for (int k = 0; k < 64; ++k) right &= out.bytes()[k] == uint8_t((t + i) ^ (k % 2 ? 0x80 : 0));
          (right ? successes : failures)++;
        } else if (result != "the model is not loaded") {
          failures++;
        }
      }
    });
  }
  std::thread reloader([&] {
    // stop ends the reloader early if it is still cycling once every evaluator has finished. Its
    // own results are not checked.
    for (int i = 0; i < 50 && !stop; ++i) {
      foundation::send(model, sel("unloadWithQoS:error:"), {Value(21)});
      Id error;
      foundation::send(model, sel("loadWithQoS:options:error:"), {Value(21), Value(Dict{})}, &error);
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
  // At least one evaluation must have found the model loaded.
  EXPECT_GT(successes.load(), 0);
}

}  // namespace
}  // namespace vorn::test
