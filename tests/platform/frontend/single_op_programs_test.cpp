// The single-op programs libvorn generates, written out as text, check with
// the right inferred types; weights are resolved from Core ML blob files.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

const std::string kT = activation(64, 256);  // "tensor<fp16, [1, 64, 1, 256]>"
const std::string kB = "tensor<bool, [1, 64, 1, 256]>";
const std::string kR = "tensor<fp16, [1,1,1,256]>";
const std::string kA = "tensor<fp16, [1,64,1,256]>";
const std::string kV = "tensor<fp16, [1,64,1,1]>";

std::string ref(const std::string& type, const std::string& file) {
  return type + "(BLOBFILE(path=string(\"@model_path/weights/" + file + "\"), offset=uint64(64)))";
}

std::string conv_program(int cin, int cout) {
  std::string k = "tensor<fp16, [" + std::to_string(cout) + "," + std::to_string(cin) + ",1,1]>";
  return program(activation(cin, 256) + " x",
                 "        string pt = const()[name=string(\"pt\"), val=string(\"valid\")];\n"
                 "        tensor<int32, [2]> st = const()[name=string(\"st\"), val=tensor<int32, [2]>([1,1])];\n"
                 "        tensor<int32, [4]> pd = const()[name=string(\"pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
                 "        tensor<int32, [2]> dl = const()[name=string(\"dl\"), val=tensor<int32, [2]>([1,1])];\n"
                 "        int32 gr = const()[name=string(\"gr\"), val=int32(1)];\n"
                 "        " + k + " W = const()[name=string(\"W\"), val=" + ref(k, "weight.bin") + "];\n"
                 "        " + activation(cout, 256) +
                 " y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=x)[name=string(\"y\")];\n",
                 "y");
}

const std::string kRmsNorm = program(kT + " x",
    "        " + kT + " rms_sq = mul(x=x, y=x)[name=string(\"rms_sq\")];\n"
    "        tensor<int32, [1]> rms_ax = const()[name=string(\"rms_ax\"), val=tensor<int32, [1]>([1])];\n"
    "        bool rms_kd = const()[name=string(\"rms_kd\"), val=bool(true)];\n"
    "        " + kR + " rms_ss = reduce_sum(x=rms_sq, axes=rms_ax, keep_dims=rms_kd)[name=string(\"rms_ss\")];\n"
    "        fp16 rms_invd = const()[name=string(\"rms_invd\"), val=fp16(0.015625)];\n"
    "        " + kR + " rms_ms = mul(x=rms_ss, y=rms_invd)[name=string(\"rms_ms\")];\n"
    "        fp16 rms_eps = const()[name=string(\"rms_eps\"), val=fp16(9.765625e-4)];\n"
    "        " + kR + " rms_mse = add(x=rms_ms, y=rms_eps)[name=string(\"rms_mse\")];\n"
    "        fp16 rms_nhalf = const()[name=string(\"rms_nhalf\"), val=fp16(-0.5)];\n"
    "        " + kR + " rms_rrms = pow(x=rms_mse, y=rms_nhalf)[name=string(\"rms_rrms\")];\n"
    "        " + kT + " rms_xr = mul(x=x, y=rms_rrms)[name=string(\"rms_xr\")];\n"
    "        " + kV + " rms_w = const()[name=string(\"rms_w\"), val=" + ref(kV, "scale.bin") + "];\n"
    "        " + kT + " out = mul(x=rms_xr, y=rms_w)[name=string(\"out\")];\n",
    "out");

const std::string kGelu = program(kT + " x",
    "        " + kT + " g_x2 = mul(x=x, y=x)[name=string(\"g_x2\")];\n"
    "        " + kT + " g_x3 = mul(x=g_x2, y=x)[name=string(\"g_x3\")];\n"
    "        fp16 g_c1 = const()[name=string(\"g_c1\"), val=fp16(0.044715)];\n"
    "        " + kT + " g_cx3 = mul(x=g_x3, y=g_c1)[name=string(\"g_cx3\")];\n"
    "        " + kT + " g_inner = add(x=x, y=g_cx3)[name=string(\"g_inner\")];\n"
    "        fp16 g_c2 = const()[name=string(\"g_c2\"), val=fp16(0.7979)];\n"
    "        " + kT + " g_scaled = mul(x=g_inner, y=g_c2)[name=string(\"g_scaled\")];\n"
    "        " + kT + " g_th = tanh(x=g_scaled)[name=string(\"g_th\")];\n"
    "        fp16 g_one = const()[name=string(\"g_one\"), val=fp16(1.0)];\n"
    "        " + kT + " g_onep = add(x=g_th, y=g_one)[name=string(\"g_onep\")];\n"
    "        fp16 g_half = const()[name=string(\"g_half\"), val=fp16(0.5)];\n"
    "        " + kT + " g_hx = mul(x=x, y=g_half)[name=string(\"g_hx\")];\n"
    "        " + kT + " y = mul(x=g_hx, y=g_onep)[name=string(\"y\")];\n",
    "y");

const std::string kSoftmax = program(kT + " x",
    "        int32 sm_ax = const()[name=string(\"sm_ax\"), val=int32(1)];\n"
    "        " + kT + " y = softmax(axis=sm_ax, x=x)[name=string(\"sm\")];\n",
    "y");

std::string pool_program(const std::string& word) {
  return program(kT + " x", "        " + kT + " y = identity(x=x)[name=string(\"" + word + "\")];\n", "y");
}

std::string logical_program(const std::string& prefix, const std::string& tail) {
  return program(kT + " x, " + kT + " y",
                 "        " + kB + " xb = cast(x=x, dtype=string(\"bool\"))[name=string(\"" + prefix + "xb\")];\n"
                 "        " + kB + " yb = cast(x=y, dtype=string(\"bool\"))[name=string(\"" + prefix + "yb\")];\n"
                 "        " + kT + " xf = cast(x=xb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "xf\")];\n"
                 "        " + kT + " yf = cast(x=yb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "yf\")];\n" +
                     tail,
                 "z");
}

const std::string kAdd = program(kT + " x, " + kT + " y",
                                 "        " + kT + " z = add(x = x, y = y)[name=string(\"add\")];\n", "z");
const std::string kMul = program(kT + " x, " + kT + " y",
                                 "        " + kT + " z = mul(x=x, y=y)[name=string(\"mul\")];\n", "z");
const std::string kSilu = program(kT + " x",
                                  "        " + kT + " sig = sigmoid(x=x)[name=string(\"sig\")];\n"
                                  "        " + kT + " y = mul(x=x, y=sig)[name=string(\"silu\")];\n",
                                  "y");
const std::string kTranspose = program(
    kT + " x",
    "        tensor<int32, [4]> perm = const()[name=string(\"perm\"), val=tensor<int32, [4]>([0,3,2,1])];\n"
    "        tensor<fp16, [1, 256, 1, 64]> y = transpose(perm=perm, x=x)[name=string(\"tr\")];\n",
    "y");

const std::string kLayerNorm = program(kT + " x",
    "        tensor<int32, [1]> ln_ax = const()[name=string(\"ln_ax\"), val=tensor<int32, [1]>([1])];\n"
    "        bool ln_kd = const()[name=string(\"ln_kd\"), val=bool(true)];\n"
    "        " + kR + " ln_mean = reduce_mean(x=x, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_mean\")];\n"
    "        " + kA + " ln_cent = sub(x=x, y=ln_mean)[name=string(\"ln_cent\")];\n"
    "        " + kA + " ln_sq = mul(x=ln_cent, y=ln_cent)[name=string(\"ln_sq\")];\n"
    "        " + kR + " ln_var = reduce_mean(x=ln_sq, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_var\")];\n"
    "        fp16 ln_eps = const()[name=string(\"ln_eps\"), val=fp16(1e-05)];\n"
    "        " + kR + " ln_veps = add(x=ln_var, y=ln_eps)[name=string(\"ln_veps\")];\n"
    "        fp16 ln_nhalf = const()[name=string(\"ln_nhalf\"), val=fp16(-0.5)];\n"
    "        " + kR + " ln_rstd = pow(x=ln_veps, y=ln_nhalf)[name=string(\"ln_rstd\")];\n"
    "        " + kA + " ln_norm = mul(x=ln_cent, y=ln_rstd)[name=string(\"ln_norm\")];\n"
    "        " + kV + " ln_g = const()[name=string(\"ln_g\"), val=" + ref(kV, "gamma.bin") + "];\n"
    "        " + kA + " ln_scaled = mul(x=ln_norm, y=ln_g)[name=string(\"ln_scaled\")];\n"
    "        " + kV + " ln_beta = const()[name=string(\"ln_beta\"), val=" + ref(kV, "beta.bin") + "];\n"
    "        " + kA + " out = add(x=ln_scaled, y=ln_beta)[name=string(\"out\")];\n",
    "out");

struct GoodProgram {
  const char* name;
  std::string text;
  std::string output_type;  // type_text of the single output
  size_t operations;        // statements other than const
};

std::vector<uint8_t> fp16_blob(size_t count) { return blob_file(std::vector<uint8_t>(count * 2, 0)); }

class SingleOpPrograms : public ::testing::TestWithParam<GoodProgram> {};

TEST_P(SingleOpPrograms, CheckWithInferredOutputType) {
  const GoodProgram& c = GetParam();
  WeightResolver weights = resolver({{"weight.bin", fp16_blob(64 * 32)},
                                     {"scale.bin", fp16_blob(64)},
                                     {"gamma.bin", fp16_blob(64)},
                                     {"beta.bin", fp16_blob(64)}});
  Program p;
  try {
    p = check_program(c.text, weights);
  } catch (const CompileError& e) {
    FAIL() << e.what() << "\n" << c.text;
  }
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(type_text(output_value(p).type), c.output_type);
  EXPECT_EQ(p.operations.size(), c.operations);
  for (const Operation& op : p.operations) {
    ASSERT_GE(op.output, 0);
    for (const auto& [param, ids] : op.args) {
      for (int id : ids) EXPECT_LT(id, op.output) << "argument " << param << " defined after its use";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frontend, SingleOpPrograms,
    ::testing::Values(
        GoodProgram{"conv", conv_program(32, 64), activation(64, 256), 1},
        GoodProgram{"rmsnorm", kRmsNorm, kT, 7},
        GoodProgram{"gelu", kGelu, kT, 9},
        GoodProgram{"softmax", kSoftmax, kT, 1},
        GoodProgram{"avg_pool", pool_program("avg_pool_lowered"), kT, 1},
        GoodProgram{"max_pool", pool_program("max_pool_lowered"), kT, 1},
        GoodProgram{"logical_and", logical_program("lnd_", "        " + kT +
                                                     " z = mul(x=xf, y=yf)[name=string(\"lnd_out\")];\n"), kT, 5},
        GoodProgram{"logical_or", logical_program("lor_", "        " + kT +
                                                    " z = maximum(x=xf, y=yf)[name=string(\"lor_out\")];\n"), kT, 5},
        GoodProgram{"logical_xor",
                    logical_program("lxr_", "        " + kB + " zb = not_equal(x=xf, y=yf)[name=string(\"lxr_zb\")];\n"
                                            "        " + kT + " z = cast(x=zb, dtype=string(\"fp16\"))[name=string(\"lxr_out\")];\n"),
                    kT, 6},
        GoodProgram{"add", kAdd, kT, 1},
        GoodProgram{"mul", kMul, kT, 1},
        GoodProgram{"silu", kSilu, kT, 2},
        GoodProgram{"transpose", kTranspose, "tensor<fp16, [1, 256, 1, 64]>", 1},
        GoodProgram{"layer_norm", kLayerNorm, "tensor<fp16, [1, 64, 1, 256]>", 9}),
    [](const ::testing::TestParamInfo<GoodProgram>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::neural_engine::test
