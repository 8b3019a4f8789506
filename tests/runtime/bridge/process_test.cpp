// Behaviour that depends on process-wide state (the framework is loaded once
// per process, counters initialise once) runs in a child process each.
#include <cstdio>
#include <cstdlib>

#include "bridge_test_util.h"
#include "platform/neural_engine/framework.h"
#include "platform/neural_engine/framework/classes.h"
#include "runtime/counters.h"

namespace vorn::test {
namespace {

using foundation::Args;
using foundation::Id;
using foundation::Object;
using foundation::Value;

class BridgeProcessDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style makes each death test re-run this test binary filtered to that test, so
  // the child begins with unloaded frameworks and uninitialised counters.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exit code is what EXPECT_EXIT checks and stderr is what its pattern matches; std::_Exit runs
// no destructors or atexit handlers and does not flush streams, so the flush must come first.
[[noreturn]] void finish(bool ok, const std::string& detail) {
  std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Makes the framework path open the given framework in this process.
void use_framework(std::function<std::shared_ptr<foundation::Framework>()> factory) {
  // The platform frameworks are registered first and the factory is then registered on the engine
  // framework's path, so a later ane_init opens the factory's framework.
  runtime::register_platform_frameworks();
  foundation::register_framework(runtime::kAneFrameworkPath, std::move(factory));
}

// The engine framework with one method of one class replaced.
std::function<std::shared_ptr<foundation::Framework>()> with_method(const char* class_name, bool class_method,
                                                                    const char* selector, Value result) {
  // Each call builds a fresh framework, clones the named class, gives the clone a method that
  // ignores its object and arguments and returns the captured result, and swaps the clone into the
  // framework.
  return [=] {
    auto framework = neural_engine::make_framework();
    auto cls = framework->class_named(class_name)->clone();
    // The stub never touches its third argument, so a false result arrives with no error attached,
    // which is why the expected messages end in "unknown".
    foundation::Method method = [result](Object&, const Args&, Id*) { return result; };
    if (class_method) {
      cls->add_class_method(selector, method);
    } else {
      cls->add_instance_method(selector, method);
    }
    framework->replace_class(cls);
    return framework;
  };
}

const std::string kRelu = mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y");

// Passes only when the compile fails and the last error equals the expected text exactly; the
// actual error is printed either way.
void compile_and_report(const std::string& expected) {
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  runtime::AneProgram* program = runtime::ane_compile_load(kRelu, {}, "p");
  finish(!program && expected == runtime::ane_last_error(), std::string("error: ") + runtime::ane_last_error());
}

// ane_init is never called here, so compile_and_load must fail, and the reason after the colon
// must be empty.
TEST_F(BridgeProcessDeathTest, CompileLoadBeforeInitReportsNotAvailable) {
  EXPECT_EXIT(
      {
        runtime::AneProgram* program = runtime::ane_compile_load(kRelu, {}, "p");
        finish(!program && std::string(runtime::ane_last_error()) == "ANE not available: ",
               runtime::ane_last_error());
      },
      ::testing::ExitedWithCode(0), "");
}

// One failure row: which class and selector to replace, whether as a class or an instance method,
// the value it returns, and the exact error the compile must report.
struct FrameworkFailure {
  const char* what;
  const char* class_name;
  bool class_method;
  const char* selector;
  Value result;
  const char* message;
};

TEST_F(BridgeProcessDeathTest, FrameworkFailuresAtEachStep) {
  const FrameworkFailure failures[] = {
      {"no descriptor", "_ANEInMemoryModelDescriptor", true, "modelWithMILText:weights:optionsPlist:", Value(),
       "_ANEInMemoryModelDescriptor creation failed"},
      {"no model", "_ANEInMemoryModel", true, "inMemoryModelWithDescriptor:", Value(),
       "_ANEInMemoryModel creation failed"},
      {"empty identifier", "_ANEInMemoryModel", false, "hexStringIdentifier", Value(""),
       "hexStringIdentifier returned empty string"},
      {"nil identifier", "_ANEInMemoryModel", false, "hexStringIdentifier", Value(),
       "hexStringIdentifier returned empty string"},
      {"identifier with a path", "_ANEInMemoryModel", false, "hexStringIdentifier", Value("../up"),
       "hexStringIdentifier returned an invalid directory name '../up'"},
      {"compile says NO without an error", "_ANEInMemoryModel", false, "compileWithQoS:options:error:", Value(false),
       "ANE compile failed: unknown"},
      {"load says NO without an error", "_ANEInMemoryModel", false, "loadWithQoS:options:error:", Value(false),
       "ANE load failed: unknown"},
  };
  // Each row runs in a child of its own, so the class replaced for one row never reaches the next;
  // f.what names the row in any failure.
  for (const auto& f : failures) {
    EXPECT_EXIT(
        {
          use_framework(with_method(f.class_name, f.class_method, f.selector, f.result));
          compile_and_report(f.message);
        },
        ::testing::ExitedWithCode(0), "")
        << f.what;
  }
}

// A program file that does not decode fails at load with the engine's reason.
void load_corrupt_program_file() {
  use_framework([] {
    neural_engine::EngineEntry engine{
        [](const std::string& text, const neural_engine::WeightResolver& weights) {
          auto result = neural_engine::compile_program(text, weights);
          // The compile itself succeeds, but the program file is cut to half its length and bytes
          // 0, 7, 14 and so on are XORed with 0x5a, so the load step gets altered bytes; the error
          // must start with "ANE load failed: " and name model.hwx.
          result.program_file.resize(result.program_file.size() / 2);
          for (size_t i = 0; i < result.program_file.size(); i += 7) result.program_file[i] ^= 0x5a;
          return result;
        },
        [](const std::vector<uint8_t>& file, std::string* error) { return neural_engine::load_program(file, error); }};
    return neural_engine::make_framework_with(engine);
  });
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  runtime::AneProgram* program = runtime::ane_compile_load(kRelu, {}, "p");
  std::string error = runtime::ane_last_error();
  finish(!program && error.rfind("ANE load failed: ", 0) == 0 && error.find("model.hwx: ") != std::string::npos,
         error);
}

TEST_F(BridgeProcessDeathTest, CorruptProgramFileFailsTheLoad) {
  // The pattern also requires the load error to appear on the child's stderr.
  EXPECT_EXIT(load_corrupt_program_file(), ::testing::ExitedWithCode(0), "ANE load failed: ");
}

// A loaded program that claims to spill.
struct Spilling : neural_engine::LoadedProgram {
  // The real loaded program; every member forwards to it except spills, which always answers true.
  std::shared_ptr<const neural_engine::LoadedProgram> inner;
  size_t input_count() const override { return inner->input_count(); }
  size_t output_count() const override { return inner->output_count(); }
  uint64_t input_bytes(size_t i) const override { return inner->input_bytes(i); }
  uint64_t output_bytes(size_t i) const override { return inner->output_bytes(i); }
  bool spills() const override { return true; }
  bool evaluate(const std::vector<foundation::SurfaceRef>& in, const std::vector<foundation::SurfaceRef>& out,
                std::string* error) const override {
    return inner->evaluate(in, out, error);
  }
};

void compile_spilling_programs() {
  use_framework([] {
    neural_engine::EngineEntry engine{
        [](const std::string& text, const neural_engine::WeightResolver& weights) {
          return neural_engine::compile_program(text, weights);
        },
        [](const std::vector<uint8_t>& file, std::string* error) -> std::shared_ptr<const neural_engine::LoadedProgram> {
          auto spilling = std::make_shared<Spilling>();
          spilling->inner = neural_engine::load_program(file, error);
          // A failed real load returns null, so the load failure is reported rather than a wrapper
          // around nothing.
          if (!spilling->inner) return nullptr;
          return spilling;
        }};
    return neural_engine::make_framework_with(engine);
  });
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  // An empty name checks the "(unnamed)" form of the warning; both programs must carry the
  // sram_spill flag.
  runtime::AneProgram* named = runtime::ane_compile_load(kRelu, {}, "big");
  runtime::AneProgram* unnamed = runtime::ane_compile_load(kRelu, {}, "");
  bool ok = named && unnamed && named->sram_spill && unnamed->sram_spill;
  runtime::ane_release(named);
  runtime::ane_release(unnamed);
  finish(ok, runtime::ane_last_error());
}

// The warning names the program, or "(unnamed)", and the record says so.
TEST_F(BridgeProcessDeathTest, SpillWarning) {
  // Two warnings in compile order; the handle may be any positive integer, and the parentheses are
  // escaped because the text is a regular expression.
  EXPECT_EXIT(
      compile_spilling_programs(), ::testing::ExitedWithCode(0),
      "libvorn: WARNING: SRAM spill detected \\(intermediateBufferHandle=[1-9][0-9]*\\) \u2014 model 'big' exceeds "
      "~32 MB SRAM; expect ~30% throughput drop\n"
      "libvorn: WARNING: SRAM spill detected \\(intermediateBufferHandle=[1-9][0-9]*\\) \u2014 model '\\(unnamed\\)' "
      "exceeds ~32 MB SRAM; expect ~30% throughput drop\n");
}

void execute_once_without_stats() {
  ASSERT_EQ(runtime::ane_init(), runtime::kAneAvailable);
  runtime::AneProgram* program = runtime::ane_compile_load(kRelu, {}, "p");
  // Compiling must not initialise the counters; the check after one execution shows that the first
  // request does, and that they report themselves available.
  bool before = runtime::ioreport_initialised();
  // 256 elements match kRelu's 16 channels by 16 positions.
  Tensor in(size_t(256)), out(size_t(256));
  bool ran = program && runtime::ane_execute(program, in.surface(), out.surface());
  bool ok = !before && ran && runtime::ioreport_initialised() && runtime::ioreport_available();
  runtime::ane_release(program);
  finish(ok, runtime::ane_last_error());
}

TEST_F(BridgeProcessDeathTest, FirstRequestInitialisesCountersWithoutStats) {
  EXPECT_EXIT(execute_once_without_stats(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::test
