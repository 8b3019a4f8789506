/*
 * Checks the complete single-operation MIL programs, built either directly by their generator
 * functions or looked up through single_op, which maps a LIBVORN_OP code to a generator and its
 * runtime input count. The golden test compares each program's text with the shared header plus
 * the expected body. It also checks the weight file, the empty weight_files list and both shapes.
 * The table test scans op codes -2 to 50 and requires exactly fifteen generators with the listed
 * input counts. The shape test requires each out-of-range channel or position count to throw
 * std::invalid_argument with an exact message, while the limits themselves still build.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "libvorn.h"
#include "mil/single_op/single_op.h"

namespace vorn::mil {
namespace {

// This must equal, byte for byte, the header every generator here emits; the raw string keeps the
// buildInfo quotes unescaped.
const std::string kHeader =
    "program(1.3)\n"
    R"([buildInfo = dict<string, string>({{"coremlc-component-MIL", "3510.2.1"}, {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""}, {"coremltools-version", "9.0"}})])"
    "\n{\n";

// A case names a whole program: its text after the header, the single weight_file the program
// records ("" when it reads none), and its input and output shapes.
struct GoldenCase {
  const char* name;
  std::function<MilProgram()> generate;
  std::string text;  // everything after the header
  const char* weight_file;
  std::array<int32_t, 4> input_shape;
  std::array<int32_t, 4> output_shape;
};

// single_op returns an entry with an empty generate for codes it does not compile. Throwing
// logic_error with the code names the op in the failure, instead of calling an empty
// std::function.
MilProgram by_op(int op, int64_t c, int64_t s) {
  const SingleOp entry = single_op(op);
  if (!entry.generate) throw std::logic_error("no program for op " + std::to_string(op));
  return entry.generate(c, s);
}

// MATMUL lowers to a 1x1 conv whose weight is [Cout, Cin, 1, 1], here [64,64,1,1]. The layer-norm
// case records only gamma.bin, though it reads beta.bin too. In RMSNORM the scale sc is 2^-8 or 1,
// and eps is multiplied by sc² as well. So pow(sc²·(mean x² + eps), -0.5) equals rrms / sc, and
// the final mul by sc restores x·rrms exactly as the unscaled formula would give.
const GoldenCase kCases[] = {
    {"MATMUL via op table", [] { return by_op(LIBVORN_OP_MATMUL, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        string pt = const()[name=string("pt"), val=string("valid")];
        tensor<int32, [2]> st = const()[name=string("st"), val=tensor<int32, [2]>([1,1])];
        tensor<int32, [4]> pd = const()[name=string("pd"), val=tensor<int32, [4]>([0,0,0,0])];
        tensor<int32, [2]> dl = const()[name=string("dl"), val=tensor<int32, [2]>([1,1])];
        int32 gr = const()[name=string("gr"), val=int32(1)];
        tensor<fp16, [64,64,1,1]> W = const()[name=string("W"), val=tensor<fp16, [64,64,1,1]>(BLOBFILE(path=string("@model_path/weights/weight.bin"), offset=uint64(64)))];
        tensor<fp16, [1, 64, 1, 32]> y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=x)[name=string("y")];
    } -> (y);
}
)",
     "weight.bin", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"1x1 convolution 32 -> 48", [] { return conv1x1_program(32, 48, 16, "w7.bin"); },
     R"(    func main<ios18>(tensor<fp16, [1, 32, 1, 16]> x) {
        string pt = const()[name=string("pt"), val=string("valid")];
        tensor<int32, [2]> st = const()[name=string("st"), val=tensor<int32, [2]>([1,1])];
        tensor<int32, [4]> pd = const()[name=string("pd"), val=tensor<int32, [4]>([0,0,0,0])];
        tensor<int32, [2]> dl = const()[name=string("dl"), val=tensor<int32, [2]>([1,1])];
        int32 gr = const()[name=string("gr"), val=int32(1)];
        tensor<fp16, [48,32,1,1]> W = const()[name=string("W"), val=tensor<fp16, [48,32,1,1]>(BLOBFILE(path=string("@model_path/weights/w7.bin"), offset=uint64(64)))];
        tensor<fp16, [1, 48, 1, 16]> y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, x=x)[name=string("y")];
    } -> (y);
}
)",
     "w7.bin", {1, 32, 1, 16}, {1, 48, 1, 16}},
    // The mean of the squares is one reduce_mean (no fp16 sum that overflows);
    // a position whose largest |x| reaches 256 is squared as x * 2^-8 and
    // scaled back after, so no square is infinite.
    {"RMSNORM via op table", [] { return by_op(LIBVORN_OP_RMSNORM, 768, 16); },
     R"(    func main<ios18>(tensor<fp16, [1, 768, 1, 16]> x) {
        tensor<fp16, [1, 768, 1, 16]> rms_abs = abs(x=x)[name=string("rms_abs")];
        tensor<int32, [1]> rms_ax = const()[name=string("rms_ax"), val=tensor<int32, [1]>([1])];
        bool rms_kd = const()[name=string("rms_kd"), val=bool(true)];
        tensor<fp16, [1,1,1,16]> rms_max = reduce_max(x=rms_abs, axes=rms_ax, keep_dims=rms_kd)[name=string("rms_max")];
        fp16 rms_lim = const()[name=string("rms_lim"), val=fp16(256.0)];
        tensor<bool, [1,1,1,16]> rms_big = greater_equal(x=rms_max, y=rms_lim)[name=string("rms_big")];
        fp16 rms_down = const()[name=string("rms_down"), val=fp16(0.00390625)];
        fp16 rms_one = const()[name=string("rms_one"), val=fp16(1.0)];
        tensor<fp16, [1,1,1,16]> rms_sc = select(cond=rms_big, a=rms_down, b=rms_one)[name=string("rms_sc")];
        tensor<fp16, [1, 768, 1, 16]> rms_xs = mul(x=x, y=rms_sc)[name=string("rms_xs")];
        tensor<fp16, [1, 768, 1, 16]> rms_sq = mul(x=rms_xs, y=rms_xs)[name=string("rms_sq")];
        tensor<fp16, [1,1,1,16]> rms_ms = reduce_mean(x=rms_sq, axes=rms_ax, keep_dims=rms_kd)[name=string("rms_ms")];
        fp16 rms_eps = const()[name=string("rms_eps"), val=fp16(9.765625e-4)];
        tensor<fp16, [1,1,1,16]> rms_sc2 = mul(x=rms_sc, y=rms_sc)[name=string("rms_sc2")];
        tensor<fp16, [1,1,1,16]> rms_epss = mul(x=rms_sc2, y=rms_eps)[name=string("rms_epss")];
        tensor<fp16, [1,1,1,16]> rms_mse = add(x=rms_ms, y=rms_epss)[name=string("rms_mse")];
        fp16 rms_nhalf = const()[name=string("rms_nhalf"), val=fp16(-0.5)];
        tensor<fp16, [1,1,1,16]> rms_rrms = pow(x=rms_mse, y=rms_nhalf)[name=string("rms_rrms")];
        tensor<fp16, [1, 768, 1, 16]> rms_xrs = mul(x=x, y=rms_rrms)[name=string("rms_xrs")];
        tensor<fp16, [1, 768, 1, 16]> rms_xr = mul(x=rms_xrs, y=rms_sc)[name=string("rms_xr")];
        tensor<fp16, [1,768,1,1]> rms_w = const()[name=string("rms_w"), val=tensor<fp16, [1,768,1,1]>(BLOBFILE(path=string("@model_path/weights/scale.bin"), offset=uint64(64)))];
        tensor<fp16, [1, 768, 1, 16]> out = mul(x=rms_xr, y=rms_w)[name=string("out")];
    } -> (out);
}
)",
     "scale.bin", {1, 768, 1, 16}, {1, 768, 1, 16}},
    {"GELU via op table", [] { return by_op(LIBVORN_OP_GELU, 64, 256); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 256]> x) {
        tensor<fp16, [1, 64, 1, 256]> g_x2 = mul(x=x, y=x)[name=string("g_x2")];
        tensor<fp16, [1, 64, 1, 256]> g_x3 = mul(x=g_x2, y=x)[name=string("g_x3")];
        fp16 g_c1 = const()[name=string("g_c1"), val=fp16(0.044715)];
        tensor<fp16, [1, 64, 1, 256]> g_cx3 = mul(x=g_x3, y=g_c1)[name=string("g_cx3")];
        tensor<fp16, [1, 64, 1, 256]> g_inner = add(x=x, y=g_cx3)[name=string("g_inner")];
        fp16 g_c2 = const()[name=string("g_c2"), val=fp16(0.7979)];
        tensor<fp16, [1, 64, 1, 256]> g_scaled = mul(x=g_inner, y=g_c2)[name=string("g_scaled")];
        tensor<fp16, [1, 64, 1, 256]> g_th = tanh(x=g_scaled)[name=string("g_th")];
        fp16 g_one = const()[name=string("g_one"), val=fp16(1.0)];
        tensor<fp16, [1, 64, 1, 256]> g_onep = add(x=g_th, y=g_one)[name=string("g_onep")];
        fp16 g_half = const()[name=string("g_half"), val=fp16(0.5)];
        tensor<fp16, [1, 64, 1, 256]> g_hx = mul(x=x, y=g_half)[name=string("g_hx")];
        tensor<fp16, [1, 64, 1, 256]> y = mul(x=g_hx, y=g_onep)[name=string("y")];
    } -> (y);
}
)",
     "", {1, 64, 1, 256}, {1, 64, 1, 256}},
    {"SOFTMAX via op table", [] { return by_op(LIBVORN_OP_SOFTMAX, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        int32 sm_ax = const()[name=string("sm_ax"), val=int32(1)];
        tensor<fp16, [1, 64, 1, 32]> y = softmax(axis=sm_ax, x=x)[name=string("sm")];
    } -> (y);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"AVG_POOL via op table", [] { return by_op(LIBVORN_OP_AVG_POOL, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        tensor<fp16, [1, 64, 1, 32]> y = identity(x=x)[name=string("avg_pool_lowered")];
    } -> (y);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"MAX_POOL via op table", [] { return by_op(LIBVORN_OP_MAX_POOL, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        tensor<fp16, [1, 64, 1, 32]> y = identity(x=x)[name=string("max_pool_lowered")];
    } -> (y);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"LOGICAL_AND via op table", [] { return by_op(LIBVORN_OP_LOGICAL_AND, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x, tensor<fp16, [1, 64, 1, 32]> y) {
        tensor<bool, [1, 64, 1, 32]> xb = cast(x=x, dtype=string("bool"))[name=string("lnd_xb")];
        tensor<bool, [1, 64, 1, 32]> yb = cast(x=y, dtype=string("bool"))[name=string("lnd_yb")];
        tensor<fp16, [1, 64, 1, 32]> xf = cast(x=xb, dtype=string("fp16"))[name=string("lnd_xf")];
        tensor<fp16, [1, 64, 1, 32]> yf = cast(x=yb, dtype=string("fp16"))[name=string("lnd_yf")];
        tensor<fp16, [1, 64, 1, 32]> z = mul(x=xf, y=yf)[name=string("lnd_out")];
    } -> (z);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"LOGICAL_OR via op table", [] { return by_op(LIBVORN_OP_LOGICAL_OR, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x, tensor<fp16, [1, 64, 1, 32]> y) {
        tensor<bool, [1, 64, 1, 32]> xb = cast(x=x, dtype=string("bool"))[name=string("lor_xb")];
        tensor<bool, [1, 64, 1, 32]> yb = cast(x=y, dtype=string("bool"))[name=string("lor_yb")];
        tensor<fp16, [1, 64, 1, 32]> xf = cast(x=xb, dtype=string("fp16"))[name=string("lor_xf")];
        tensor<fp16, [1, 64, 1, 32]> yf = cast(x=yb, dtype=string("fp16"))[name=string("lor_yf")];
        tensor<fp16, [1, 64, 1, 32]> z = maximum(x=xf, y=yf)[name=string("lor_out")];
    } -> (z);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"LOGICAL_XOR via op table", [] { return by_op(LIBVORN_OP_LOGICAL_XOR, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x, tensor<fp16, [1, 64, 1, 32]> y) {
        tensor<bool, [1, 64, 1, 32]> xb = cast(x=x, dtype=string("bool"))[name=string("lxr_xb")];
        tensor<bool, [1, 64, 1, 32]> yb = cast(x=y, dtype=string("bool"))[name=string("lxr_yb")];
        tensor<fp16, [1, 64, 1, 32]> xf = cast(x=xb, dtype=string("fp16"))[name=string("lxr_xf")];
        tensor<fp16, [1, 64, 1, 32]> yf = cast(x=yb, dtype=string("fp16"))[name=string("lxr_yf")];
        tensor<bool, [1, 64, 1, 32]> zb = not_equal(x=xf, y=yf)[name=string("lxr_zb")];
        tensor<fp16, [1, 64, 1, 32]> z = cast(x=zb, dtype=string("fp16"))[name=string("lxr_out")];
    } -> (z);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"ADD via op table", [] { return by_op(LIBVORN_OP_ADD, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x, tensor<fp16, [1, 64, 1, 32]> y) {
        tensor<fp16, [1, 64, 1, 32]> z = add(x = x, y = y)[name=string("add")];
    } -> (z);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"TRANSPOSE via op table", [] { return by_op(LIBVORN_OP_TRANSPOSE, 32, 64); },
     R"(    func main<ios18>(tensor<fp16, [1, 32, 1, 64]> x) {
        tensor<int32, [4]> perm = const()[name=string("perm"), val=tensor<int32, [4]>([0,3,2,1])];
        tensor<fp16, [1, 64, 1, 32]> y = transpose(perm=perm, x=x)[name=string("tr")];
    } -> (y);
}
)",
     "", {1, 32, 1, 64}, {1, 64, 1, 32}},
    {"MUL via op table", [] { return by_op(LIBVORN_OP_MUL, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x, tensor<fp16, [1, 64, 1, 32]> y) {
        tensor<fp16, [1, 64, 1, 32]> z = mul(x=x, y=y)[name=string("mul")];
    } -> (z);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"SILU via op table", [] { return by_op(LIBVORN_OP_SILU, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        tensor<fp16, [1, 64, 1, 32]> sig = sigmoid(x=x)[name=string("sig")];
        tensor<fp16, [1, 64, 1, 32]> y = mul(x=x, y=sig)[name=string("silu")];
    } -> (y);
}
)",
     "", {1, 64, 1, 32}, {1, 64, 1, 32}},
    {"LAYER_NORM via op table", [] { return by_op(LIBVORN_OP_LAYER_NORM, 64, 32); },
     R"(    func main<ios18>(tensor<fp16, [1, 64, 1, 32]> x) {
        tensor<int32, [1]> ln_ax = const()[name=string("ln_ax"), val=tensor<int32, [1]>([1])];
        bool ln_kd = const()[name=string("ln_kd"), val=bool(true)];
        tensor<fp16, [1,1,1,32]> ln_mean = reduce_mean(x=x, axes=ln_ax, keep_dims=ln_kd)[name=string("ln_mean")];
        tensor<fp16, [1,64,1,32]> ln_cent = sub(x=x, y=ln_mean)[name=string("ln_cent")];
        tensor<fp16, [1,64,1,32]> ln_sq = mul(x=ln_cent, y=ln_cent)[name=string("ln_sq")];
        tensor<fp16, [1,1,1,32]> ln_var = reduce_mean(x=ln_sq, axes=ln_ax, keep_dims=ln_kd)[name=string("ln_var")];
        fp16 ln_eps = const()[name=string("ln_eps"), val=fp16(1e-05)];
        tensor<fp16, [1,1,1,32]> ln_veps = add(x=ln_var, y=ln_eps)[name=string("ln_veps")];
        fp16 ln_nhalf = const()[name=string("ln_nhalf"), val=fp16(-0.5)];
        tensor<fp16, [1,1,1,32]> ln_rstd = pow(x=ln_veps, y=ln_nhalf)[name=string("ln_rstd")];
        tensor<fp16, [1,64,1,32]> ln_norm = mul(x=ln_cent, y=ln_rstd)[name=string("ln_norm")];
        tensor<fp16, [1,64,1,1]> ln_g = const()[name=string("ln_g"), val=tensor<fp16, [1,64,1,1]>(BLOBFILE(path=string("@model_path/weights/gamma.bin"), offset=uint64(64)))];
        tensor<fp16, [1,64,1,32]> ln_scaled = mul(x=ln_norm, y=ln_g)[name=string("ln_scaled")];
        tensor<fp16, [1,64,1,1]> ln_beta = const()[name=string("ln_beta"), val=tensor<fp16, [1,64,1,1]>(BLOBFILE(path=string("@model_path/weights/beta.bin"), offset=uint64(64)))];
        tensor<fp16, [1,64,1,32]> out = add(x=ln_scaled, y=ln_beta)[name=string("out")];
    } -> (out);
}
)",
     "gamma.bin", {1, 64, 1, 32}, {1, 64, 1, 32}},
};

TEST(SingleOpGolden, EveryGeneratorByteForByte) {
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case's generator runs here. An exception ends the whole test at this case rather than
    // failing only this case.
    const MilProgram program = c.generate();
    // The whole text is compared, so any change in spacing, naming or constants fails here.
    EXPECT_EQ(program.text, kHeader + c.text);
    // Programs that read no weights (GELU, SOFTMAX, the pools, the elementwise and logical ops,
    // TRANSPOSE) must record an empty weight_file.
    EXPECT_EQ(program.weight_file, c.weight_file);
    // weight_files stays empty for every single-op program, even layer norm, which reads beta.bin
    // as well as the recorded gamma.bin.
    EXPECT_TRUE(program.weight_files.empty());
    // Shapes differ only for TRANSPOSE: 32 channels by 64 positions go in and 64 by 32 come out,
    // through perm [0,3,2,1].
    EXPECT_EQ(program.input_shape, c.input_shape);
    EXPECT_EQ(program.output_shape, c.output_shape);
  }
}

TEST(SingleOpGolden, LayerNormEpsilonFormat) {
  // The epsilon literal uses exponent form for 1e-6 (1e-06) but plain form for 0.25, unlike
  // format_fp16_literal, which never prints an exponent.
  const std::string text = layer_norm_program(16, 16, "g.bin", "b.bin", 1e-6f).text;
  EXPECT_NE(text.find("val=fp16(1e-06)];\n"), std::string::npos);
  EXPECT_NE(layer_norm_program(16, 16, "g.bin", "b.bin", 0.25f).text.find("val=fp16(0.25)];\n"),
            std::string::npos);
}

TEST(SingleOpTable, OpsAndInputCounts) {
  // These are the fifteen op codes that have a generator, with how many runtime inputs each takes;
  // the binary ops take two.
  const std::pair<int, int> compiled[] = {
      {LIBVORN_OP_MATMUL, 1},      {LIBVORN_OP_LAYER_NORM, 1},  {LIBVORN_OP_GELU, 1},
      {LIBVORN_OP_SOFTMAX, 1},     {LIBVORN_OP_ADD, 2},         {LIBVORN_OP_MUL, 2},
      {LIBVORN_OP_TRANSPOSE, 1},   {LIBVORN_OP_SILU, 1},        {LIBVORN_OP_RMSNORM, 1},
      {LIBVORN_OP_LAYERNORM, 1},   {LIBVORN_OP_AVG_POOL, 1},    {LIBVORN_OP_MAX_POOL, 1},
      {LIBVORN_OP_LOGICAL_AND, 2}, {LIBVORN_OP_LOGICAL_OR, 2},  {LIBVORN_OP_LOGICAL_XOR, 2},
  };
  int compiled_count = 0;
  // Scanning -2 through 50 covers negative and unlisted codes, and each of them must come back
  // with no generator and zero inputs.
  for (int op = -2; op <= 50; ++op) {
    const SingleOp entry = single_op(op);
    int expected_inputs = 0;
    // Codes missing from the table keep expected_inputs at 0. That value doubles as "not
    // compiled", since every listed op takes at least one input.
    for (const auto& [code, inputs] : compiled)
      if (code == op) expected_inputs = inputs;
    EXPECT_EQ(entry.generate != nullptr, expected_inputs != 0) << "op " << op;
    EXPECT_EQ(entry.inputs, expected_inputs) << "op " << op;
    compiled_count += entry.generate != nullptr;
  }
  // Together with the per-code checks, this count confirms that every table entry lies inside
  // -2..50.
  EXPECT_EQ(compiled_count, 15);
  // LAYERNORM is the same program as LAYER_NORM.
  EXPECT_EQ(by_op(LIBVORN_OP_LAYERNORM, 64, 32).text, by_op(LIBVORN_OP_LAYER_NORM, 64, 32).text);
}

// This holds one rejected call and the exact message its std::invalid_argument must carry.
struct ShapeCheckCase {
  const char* name;
  std::function<MilProgram()> generate;
  const char* message;
};

// The cases show the limits: C in [1, 16384]; S positive, a multiple of 16 and at most 65536.
// Transpose checks its output shape too, so C = 40 fails as an output position count and S = 32768
// fails as an output channel count. Conv checks Cin before Cout, so -1 is reported rather than
// 16385.
TEST(SingleOpShapes, ChecksBeforeWriting) {
  const ShapeCheckCase cases[] = {
      {"transpose C = 40 fails the output check",
       [] { return transpose_program(40, 256); },
       "ANE: S must be > 0 and multiple of 16, got 40"},
      {"transpose S = 32768 gives 32768 channels",
       [] { return transpose_program(64, 32768); }, "ANE: C must be in [1, 16384], got 32768"},
      {"transpose C = 65552", [] { return transpose_program(65552, 16); },
       "ANE: C must be in [1, 16384], got 65552"},
      {"gelu S = 8", [] { return gelu_program(64, 8); },
       "ANE: S must be > 0 and multiple of 16, got 8"},
      {"softmax S = 65552", [] { return softmax_program(64, 65552); },
       "ANE: S must be \xE2\x89\xA4 65536, got 65552"},
      {"add C = 0", [] { return add_program(0, 16); }, "ANE: C must be in [1, 16384], got 0"},
      {"conv Cout = 16385", [] { return conv1x1_program(64, 16385, 16, "w.bin"); },
       "ANE: C must be in [1, 16384], got 16385"},
      {"conv Cin checked first", [] { return conv1x1_program(-1, 16385, 16, "w.bin"); },
       "ANE: C must be in [1, 16384], got -1"},
      {"rmsnorm S = 0", [] { return rmsnorm_program(64, 0, "s.bin"); },
       "ANE: S must be > 0 and multiple of 16, got 0"},
      {"layer norm C = 20000", [] { return layer_norm_program(20000, 16, "g", "b", 1e-5f); },
       "ANE: C must be in [1, 16384], got 20000"},
      {"logical xor S = 24", [] { return logical_xor_program(64, 24); },
       "ANE: S must be > 0 and multiple of 16, got 24"},
  };
  for (const auto& c : cases) {
    try {
      c.generate();
      // This is reached only if generate returned. An exception of another type escapes the catch,
      // and GoogleTest then fails the test.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // The limits themselves are accepted.
  EXPECT_EQ(transpose_program(16384, 16384).output_shape, (std::array<int32_t, 4>{1, 16384, 1, 16384}));
  // The upper limits are inclusive: 16384 channels by 65536 positions builds, as does the 16384 by
  // 16384 transpose above.
  EXPECT_EQ(gelu_program(16384, 65536).input_shape, (std::array<int32_t, 4>{1, 16384, 1, 65536}));
}

}  // namespace
}  // namespace vorn::mil
