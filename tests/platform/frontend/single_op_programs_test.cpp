// The single-op programs libvorn generates, written out as text, check with
// the right inferred types; weights are resolved from Core ML blob files.
#include <gtest/gtest.h>

#include "mil_test_util.h"
#include "platform/engine/single_op_texts.h"

namespace vorn::neural_engine::test {
namespace {

// kT is the expected output type of every case except transpose; the conv case's activation(64,
// 256) is the same text.
const std::string kT = activation(64, 256);  // "tensor<fp16, [1, 64, 1, 256]>"

struct GoodProgram {
  const char* name;
  std::string text;
  std::string output_type;  // type_text of the single output
  size_t operations;        // statements other than const
};

// Each fp16 element takes two bytes, so count halves become count * 2 zero bytes, wrapped as a
// blob file.
std::vector<uint8_t> fp16_blob(size_t count) { return blob_file(std::vector<uint8_t>(count * 2, 0)); }

class SingleOpPrograms : public ::testing::TestWithParam<GoodProgram> {};

TEST_P(SingleOpPrograms, CheckWithInferredOutputType) {
  const GoodProgram& c = GetParam();
  // One resolver serves every case: weight.bin holds 64 * 32 halves for the conv case's 64 by 32
  // weight, and the three 64-element files match the 64 channels.
  WeightResolver weights = resolver({{"weight.bin", fp16_blob(64 * 32)},
                                     {"scale.bin", fp16_blob(64)},
                                     {"gamma.bin", fp16_blob(64)},
                                     {"beta.bin", fp16_blob(64)}});
  Program p;
  try {
    // A CompileError becomes a test failure that shows the program text; FAIL() returns from the
    // test, so p is never read after a failed check.
    p = check_program(c.text, weights);
  } catch (const CompileError& e) {
    FAIL() << e.what() << "\n" << c.text;
  }
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(type_text(output_value(p).type), c.output_type);
  // A count above 1, such as 14 for rmsnorm, means the generator emits that many non-const
  // statements for one op.
  EXPECT_EQ(p.operations.size(), c.operations);
  // Each operation's arguments must carry ids below its own output id, so every value is defined
  // before its use; no output id may be negative.
  for (const Operation& op : p.operations) {
    ASSERT_GE(op.output, 0);
    for (const auto& [param, ids] : op.args) {
      for (int id : ids) EXPECT_LT(id, op.output) << "argument " << param << " defined after its use";
    }
  }
}

// The lambda names each instance after its name field, so names must stay unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frontend, SingleOpPrograms,
    ::testing::Values(GoodProgram{"conv", texts::conv(32, 64, 256), activation(64, 256), 1},
                      GoodProgram{"rmsnorm", texts::rmsnorm(64, 256), kT, 14},
                      GoodProgram{"gelu", texts::gelu(64, 256), kT, 9},
                      GoodProgram{"softmax", texts::softmax(64, 256), kT, 1},
                      GoodProgram{"avg_pool", texts::pool(64, 256, "avg_pool_lowered"), kT, 1},
                      GoodProgram{"max_pool", texts::pool(64, 256, "max_pool_lowered"), kT, 1},
                      GoodProgram{"logical_and", texts::logical(64, 256, "lnd_"), kT, 5},
                      GoodProgram{"logical_or", texts::logical(64, 256, "lor_"), kT, 5},
                      GoodProgram{"logical_xor", texts::logical(64, 256, "lxr_"), kT, 6},
                      GoodProgram{"add", texts::add(64, 256), kT, 1},
                      GoodProgram{"mul", texts::mul(64, 256), kT, 1},
                      GoodProgram{"silu", texts::silu(64, 256), kT, 2},
                      GoodProgram{"transpose", texts::transpose(64, 256), "tensor<fp16, [1, 256, 1, 64]>", 1},
                      GoodProgram{"layer_norm", texts::layer_norm(64, 256), kT, 9}),
    [](const ::testing::TestParamInfo<GoodProgram>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::neural_engine::test
