// Compiling and loading MIL through the bridge on the software engine.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "bridge_test_util.h"
#include "platform/foundation/temporary_directory.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using runtime::ane_last_error;

// Binary mode and whole-stream iteration return the bytes unchanged, so the comparisons below are
// exact.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramCase {
  const char* what;
  int inputs;
  std::string text;
  std::function<double(double, double)> reference;  // of element values
};

// Programs of one or two inputs [1, 16, 1, 48], checked elementwise against
// double-precision arithmetic on the same fp16 inputs.
TEST_F(BridgeTest, ElementwiseProgramsMatchTheReference) {
  const int c = 16, s = 48;
  // One-input references ignore their second value; the add case writes its arguments as x = x,
  // with spaces around the equals sign.
  const ProgramCase cases[] = {
      {"add", 2, mil_program(c, s, {"x", "y"}, {{"z", "add", "x = x, y = y"}}, "z"),
       [](double x, double y) { return x + y; }},
      {"mul", 2, mil_program(c, s, {"x", "y"}, {{"z", "mul", "x=x, y=y"}}, "z"),
       [](double x, double y) { return x * y; }},
      {"sub", 2, mil_program(c, s, {"a", "b"}, {{"d", "sub", "x=a, y=b"}}, "d"),
       [](double x, double y) { return x - y; }},
      {"tanh", 1, mil_program(c, s, {"x"}, {{"y", "tanh", "x=x"}}, "y"),
       [](double x, double) { return std::tanh(x); }},
      {"sigmoid then mul", 1, mil_program(c, s, {"x"}, {{"sig", "sigmoid", "x=x"}, {"y", "mul", "x=x, y=sig"}}, "y"),
       [](double x, double) { return x / (1 + std::exp(-x)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ProgramPtr program = compile(tc.text);
    ASSERT_TRUE(program) << ane_last_error();
    // Fixed seeds 1 and 2 make the inputs repeatable; y is built for every case but passed only
    // when the program takes two inputs, in parameter order.
    auto x = random_halves(c * s, 1), y = random_halves(c * s, 2);
    Tensor in_x(x), in_y(y), out(size_t(c * s));
    std::vector<iosurface::SurfaceRef> inputs{in_x.surface()};
    if (tc.inputs == 2) inputs.push_back(in_y.surface());
    ASSERT_TRUE(runtime::ane_execute_multi(program.get(), inputs, {out.surface()}, nullptr)) << ane_last_error();
    auto got = out.values();
    int wrong = 0;
    for (int i = 0; i < c * s; ++i) {
      double reference = tc.reference(from_half(x[i]), from_half(y[i]));
      // Short-circuit evaluation: wrong rises only for elements outside the tolerance, and only
      // the first three of those are reported.
      if (!close_to_reference(got[i], reference) && wrong++ < 3) {
        ADD_FAILURE() << "element " << i << ": " << from_half(got[i]) << " vs " << reference;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(BridgeTest, ConvolutionReadsItsWeightFile) {
  const int cin = 32, cout = 24, s = 16;
  // Each product is below 0.5 * 2 = 1 in magnitude, so every 32-term sum stays under 32.
  auto w = random_halves(size_t(cout * cin), 3, 0.5), x = random_halves(size_t(cin * s), 4, 2.0);
  ProgramPtr program = compile(conv_program(cin, cout, s), {weight_file("w.bin", w)}, "conv");
  ASSERT_TRUE(program) << ane_last_error();
  Tensor in(x), out(size_t(cout * s));
  ASSERT_TRUE(runtime::ane_execute(program.get(), in.surface(), out.surface())) << ane_last_error();
  auto got = out.values();
  for (int o = 0; o < cout; ++o) {
    for (int t = 0; t < s; ++t) {
      double sum = 0;
      // W is [cout, cin] row-major and x is channel-major [cin, s], so x element (i, t) sits at i
      // * s + t and output (o, t) at o * s + t.
      for (int i = 0; i < cin; ++i) sum += from_half(w[size_t(o * cin + i)]) * from_half(x[size_t(i * s + t)]);
      ASSERT_TRUE(close_to_reference(got[size_t(o * s + t)], sum)) << o << "," << t << ": "
                                                                   << from_half(got[size_t(o * s + t)]) << " vs " << sum;
    }
  }
}

TEST_F(BridgeTest, RecordAndModelDirectory) {
  const std::string text = conv_program(16, 16, 16);
  auto weights = std::vector<mil::WeightFile>{weight_file("w.bin", random_halves(256, 5))};
  ProgramPtr program = compile(text, weights, "conv16");
  ASSERT_TRUE(program) << ane_last_error();
  EXPECT_TRUE(program->model && program->inner_model && program->program);
  EXPECT_NE(program->string_id, 0);
  EXPECT_FALSE(program->sram_spill);
  EXPECT_EQ(program->name, "conv16");
  // byte_size counts the MIL text plus the bytes of every weight file.
  EXPECT_EQ(program->byte_size, text.size() + weights[0].bytes.size());
  EXPECT_EQ(program->weights.size(), 1u);
  EXPECT_TRUE(program->input_names.empty());  // "type name" parameters give no names
  EXPECT_TRUE(program->output_names.empty());
  const fs::path dir = program->model_dir;
  // The model directory lies directly inside the temporary directory, whose path ends in a slash.
  EXPECT_EQ(dir.parent_path().string() + "/", foundation::temporary_directory());
  EXPECT_EQ(read_text(dir / "model.mil"), text);
  EXPECT_EQ(read_text(dir / "weights/w.bin"), std::string(weights[0].bytes.begin(), weights[0].bytes.end()));
  EXPECT_TRUE(fs::is_regular_file(dir / "model.hwx"));

  // Without weight files the weights directory still exists, empty.
  ProgramPtr plain = compile(mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y"), {}, "");
  ASSERT_TRUE(plain) << ane_last_error();
  EXPECT_TRUE(fs::is_directory(plain->model_dir + "/weights"));
  EXPECT_TRUE(fs::is_empty(plain->model_dir + "/weights"));
}

TEST_F(BridgeTest, SameTextTwiceGetsTwoDirectories) {
  const std::string text = mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y");
  // Identical text still compiles into two separate model directories.
  ProgramPtr first = compile(text), second = compile(text);
  ASSERT_TRUE(first && second) << ane_last_error();
  EXPECT_NE(first->model_dir, second->model_dir);
}

// A short program folding 8 GiB of constants is refused under the default
// limit, naming the setting that raises it, and leaves no directory.
TEST_F(BridgeTest, ProgramBeyondALimitFailsNamingTheSetting) {
  const std::string text = mil_program(
      16, 16, {"x"},
      {{"f", "fill", "shape=tensor<int32, [2]>([2, 1073741824]), value=fp32(1)"}, {"y", "relu", "x=x"}}, "y");
  // mil_program gives every statement the activation type, so the fill's declared type is
  // rewritten to fp32 [2, 1073741824]; the assertion confirms the pattern matched.
  const std::string huge = std::regex_replace(text, std::regex("tensor<fp16, \\[1, 16, 1, 16\\]> f"),
                                              "tensor<fp32, [2, 1073741824]> f");
  ASSERT_NE(huge, text);
  // Counting the temporary directory's entries before and after shows the refused compile leaves
  // nothing behind.
  const auto before = std::distance(fs::directory_iterator(foundation::temporary_directory()), {});
  EXPECT_FALSE(compile(huge));
  // 2^31 fp32 values are 8589934592 bytes; the 12 more in the expected figure match the 8-byte
  // int32 shape and the 4-byte fp32 fill value.
  EXPECT_TRUE(std::regex_match(ane_last_error(),
                               std::regex("ANE compile failed: model\\.mil:[0-9]+:[0-9]+: constants after folding: "
                                          "8589934604 bytes, above the limit of [0-9]+ bytes set by "
                                          "VORN_MAX_CONSTANT_BYTES")))
      << ane_last_error();
  EXPECT_EQ(std::distance(fs::directory_iterator(foundation::temporary_directory()), {}), before);
}

TEST_F(BridgeTest, CompileFailuresCarryTheEngineDiagnostic) {
  ProgramPtr unknown = compile(mil_program(16, 16, {"x"}, {{"y", "frobnicate", "x=x"}}, "y"));
  EXPECT_FALSE(unknown);
  // The engine's own location and text, naming the unknown op, follow the prefix.
  EXPECT_TRUE(std::regex_match(ane_last_error(), std::regex("ANE compile failed: model\\.mil:[0-9]+:[0-9]+: .*frobnicate.*")))
      << ane_last_error();

  ProgramPtr missing_weights = compile(conv_program(16, 16, 16));  // no w.bin given
  EXPECT_FALSE(missing_weights);
  EXPECT_TRUE(std::regex_match(ane_last_error(), std::regex("ANE compile failed: .*w\\.bin.*"))) << ane_last_error();
}

// Weight names become paths inside the model directory; names that could
// leave it are refused before anything is written.
TEST_F(BridgeTest, WeightNamesOutsideTheModelDirectoryAreRefused) {
  const std::string text = mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y");
  const std::string escaped = "escaped_" + std::to_string(::getpid()) + ".bin";
  // The pid keeps a file from another run from being taken for this one; each name is absolute,
  // empty, climbs out of weights/, or holds an empty component.
  const std::string names[] = {"../../" + escaped, "/tmp/" + escaped, "", "a/../../../" + escaped, "..", "a//b"};
  for (const auto& name : names) {
    ProgramPtr program = compile(text, {weight_file(name, {1, 2})});
    EXPECT_FALSE(program) << name;
    EXPECT_EQ(std::string(ane_last_error()), "ane_compile_load: invalid weight file name '" + name + "'");
  }
  // From model_dir/weights, ../../ reaches the temporary directory itself, so this is where the
  // first name would have landed.
  EXPECT_FALSE(fs::exists(foundation::temporary_directory() + escaped));
  EXPECT_FALSE(fs::exists("/tmp/" + escaped));

  ProgramPtr nested = compile(text, {weight_file("sub/w.bin", {1, 2})});  // plain relative names are fine
  ASSERT_TRUE(nested) << ane_last_error();
  // Subdirectories in a weight name are created under weights/.
  EXPECT_TRUE(fs::is_regular_file(nested->model_dir + "/weights/sub/w.bin"));
}

TEST_F(BridgeTest, ReleaseUnloadsTheModel) {
  ProgramPtr program = compile(mil_program(16, 16, {"x"}, {{"y", "relu", "x=x"}}, "y"));
  ASSERT_TRUE(program) << ane_last_error();
  foundation::Id model = program->model;  // a reference that outlives the record
  std::string dir = program->model_dir;
  // Releasing by hand and clearing p makes the ProgramPtr destructor pass null, which the next
  // line shows ane_release accepts.
  runtime::ane_release(program.p);
  program.p = nullptr;
  runtime::ane_release(nullptr);
  Tensor in(size_t(256)), out(size_t(256));
  // A bare record holding only the old model reference asks to run a model that is already
  // unloaded.
  runtime::AneProgram record;
  record.model = model;
  EXPECT_FALSE(runtime::ane_execute(&record, in.surface(), out.surface()));
  EXPECT_EQ(std::string(ane_last_error()), "ANE evaluate failed: the model is not loaded");
  EXPECT_FALSE(fs::exists(dir));  // nothing can read it any more
}

}  // namespace
}  // namespace vorn::test
