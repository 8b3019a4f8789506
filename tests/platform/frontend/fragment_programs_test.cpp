// MIL forms beyond the single-op programs: the graph fragments' statements
// (hex floats, alignment blanks, tuples, "strides" on slice_by_index, bool
// masks with select), a user's probe program and coremltools-style text.
#include <gtest/gtest.h>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

const std::string kT = activation(16, 32);  // "tensor<fp16, [1, 16, 1, 32]>"
// Bool counterpart of kT; it is the type of the masks produced by greater, less and a cast to
// bool.
const std::string kB = "tensor<bool, [1, 16, 1, 32]>";

// One parameter t0 of type kT; the body is expected to define t1, the default output.
std::string one_input(const std::string& body, const std::string& out = "t1") {
  return program(kT + " t0", body, out);
}
// Two kT parameters, t0 and t1, with t2 as the default output.
std::string two_inputs(const std::string& body, const std::string& out = "t2") {
  return program(kT + " t0, " + kT + " t1", body, out);
}

// One program that must be accepted, and the type text its single output must have after checking.
struct FragmentCase {
  const char* name;
  std::string text;
  // Written in the normalised spelling with a space after each comma. The probe declares
  // [1,32,1,32] and expects [1, 32, 1, 32].
  std::string output_type;
};

// Each expected type follows from the statements. reduce_sum or reduce_max over axis 1 with
// keep_dims turns [1, 16, 1, 32] into [1, 1, 1, 32], and concat on axis 1 adds 32 + 16 channels to
// give 48. pixel_shuffle reshapes the 512 elements to [1, 8, 2, 32], swaps the last two axes with
// perm [0, 1, 3, 2] to get [1, 8, 32, 2], then reshapes to [1, 8, 1, 64]. Arguments appear in any
// order, for example epsilon before or after x.
const FragmentCase kCases[] = {
    {"hardswish_alignment_blanks", one_input(
         "        fp16 t1_c3   = const()[name=string(\"t1_c3\"),   val=fp16(3.0)];\n"
         "        fp16 t1_c6   = const()[name=string(\"t1_c6\"),   val=fp16(6.0)];\n"
         "        fp16 t1_inv6 = const()[name=string(\"t1_inv6\"), val=fp16(0.16667)];\n"
         "        " + kT + " t1_sh  = add(x=t0, y=t1_c3)[name=string(\"t1_sh\")];\n"
         "        " + kT + " t1_r1  = relu(x=t1_sh)[name=string(\"t1_r1\")];\n"
         "        " + kT + " t1_sh2 = add(x=t0, y=t1_c3)[name=string(\"t1_sh2\")];\n"
         "        " + kT + " t1_d6  = sub(x=t1_sh2, y=t1_c6)[name=string(\"t1_d6\")];\n"
         "        " + kT + " t1_r2  = relu(x=t1_d6)[name=string(\"t1_r2\")];\n"
         "        " + kT + " t1_cl  = sub(x=t1_r1, y=t1_r2)[name=string(\"t1_cl\")];\n"
         "        " + kT + " t1_sc  = mul(x=t1_cl, y=t1_inv6)[name=string(\"t1_sc\")];\n"
         "        " + kT + " t1 = mul(x=t0, y=t1_sc)[name=string(\"t1_hsw\")];\n"), kT},
    {"elu_mask_select", one_input(
         "        fp16 t1_zero = const()[name=string(\"t1_zero\"), val=fp16(0.0)];\n"
         "        fp16 t1_one  = const()[name=string(\"t1_one\"),  val=fp16(1.0)];\n"
         "        " + kB + " t1_mask = greater(x=t0, y=t1_zero)[name=string(\"t1_mask\")];\n"
         "        " + kT + " t1_ex   = exp(x=t0)[name=string(\"t1_ex\")];\n"
         "        " + kT + " t1_em1  = sub(x=t1_ex, y=t1_one)[name=string(\"t1_em1\")];\n"
         "        " + kT + " t1 = select(cond=t1_mask, a=t0, b=t1_em1)[name=string(\"t1_elu\")];\n"), kT},
    {"leaky_relu", one_input(
         "        fp16 t1_alpha = const()[name=string(\"t1_alpha\"), val=fp16(0.01)];\n"
         "        " + kT + " t1 = leaky_relu(alpha=t1_alpha, x=t0)[name=string(\"t1_lrelu\")];\n"), kT},
    {"acos_hex_float", one_input(
         "        fp16 t1_hp = const()[name=string(\"t1_hp\"), val=fp16(1.5703125)];\n"
         "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n"
         "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n"
         "        " + kT + " t1_xsq = mul(x=t0, y=t0)[name=string(\"t1_xsq\")];\n"
         "        " + kT + " t1_d2 = sub(x=t1_one, y=t1_xsq)[name=string(\"t1_d2\")];\n"
         "        " + kT + " t1_d2e = add(x=t1_d2, y=t1_eps)[name=string(\"t1_d2e\")];\n"
         "        " + kT + " t1_d = sqrt(x=t1_d2e)[name=string(\"t1_d\")];\n"
         "        " + kT + " t1_r = real_div(x=t0, y=t1_d)[name=string(\"t1_r\")];\n"
         "        " + kT + " t1_asv = atan(x=t1_r)[name=string(\"t1_asv\")];\n"
         "        " + kT + " t1 = sub(x=t1_hp, y=t1_asv)[name=string(\"t1_out\")];\n"), kT},
    {"tan_sin_cos", one_input(
         "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n"
         "        " + kT + " t1_sx = sin(x=t0)[name=string(\"t1_sx\")];\n"
         "        " + kT + " t1_cx = cos(x=t0)[name=string(\"t1_cx\")];\n"
         "        " + kT + " t1_cxe = add(x=t1_cx, y=t1_eps)[name=string(\"t1_cxe\")];\n"
         "        " + kT + " t1 = real_div(x=t1_sx, y=t1_cxe)[name=string(\"t1_out\")];\n"), kT},
    {"log_and_rsqrt_epsilon_first", one_input(
         "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n"
         "        " + kT + " t1_l = log(epsilon=t1_eps, x=t0)[name=string(\"t1_log\")];\n"
         "        " + kT + " t1 = rsqrt(epsilon=t1_eps, x=t1_l)[name=string(\"t1_rsqrt\")];\n"), kT},
    {"mod_floor_div", two_inputs(
         "        " + kT + " t2_q = floor_div(x=t0, y=t1)[name=string(\"t2_q\")];\n"
         "        " + kT + " t2_qy = mul(x=t2_q, y=t1)[name=string(\"t2_qy\")];\n"
         "        " + kT + " t2 = sub(x=t0, y=t2_qy)[name=string(\"t2_out\")];\n"), kT},
    {"reduce_prod_log_epsilon_last", one_input(
         "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n"
         "        " + kT + " t1_x = add(x=t0, y=t1_eps)[name=string(\"t1_x\")];\n"
         "        " + kT + " t1_l = log(x=t1_x, epsilon=t1_eps)[name=string(\"t1_l\")];\n"
         "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
         "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
         "        tensor<fp16, [1, 1, 1, 32]> t1_s = reduce_sum(x=t1_l, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_s\")];\n"
         "        tensor<fp16, [1, 1, 1, 32]> t1 = exp(x=t1_s)[name=string(\"t1_out\")];\n"),
     "tensor<fp16, [1, 1, 1, 32]>"},
    {"reduce_max_channels", one_input(
         "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
         "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
         "        tensor<fp16, [1, 1, 1, 32]> t1 = reduce_max(x=t0, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_rmax\")];\n"),
     "tensor<fp16, [1, 1, 1, 32]>"},
    {"reshape", one_input(
         "        tensor<int32, [4]> t1_shape = const()[name=string(\"t1_shape\"), val=tensor<int32, [4]>([1,32,1,16])];\n"
         "        tensor<fp16, [1, 32, 1, 16]> t1 = reshape(shape=t1_shape, x=t0)[name=string(\"t1_rs\")];\n"),
     "tensor<fp16, [1, 32, 1, 16]>"},
    {"concat_tuple", program(activation(32, 64) + " t1, " + activation(16, 64) + " t2",
         "        int32 t3_ax = const()[name=string(\"t3_ax\"), val=int32(1)];\n"
         "        bool t3_id = const()[name=string(\"t3_id\"), val=bool(false)];\n"
         "        tensor<fp16, [1, 48, 1, 64]> t3 = concat(axis=t3_ax, interleave=t3_id, values=(t1, t2))[name=string(\"t3_cat\")];\n",
         "t3"),
     "tensor<fp16, [1, 48, 1, 64]>"},
    {"slice_by_index_strides", one_input(
         "        tensor<int32, [4]> t1_bg = const()[name=string(\"t1_bg\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
         "        tensor<int32, [4]> t1_ed = const()[name=string(\"t1_ed\"), val=tensor<int32, [4]>([1,8,1,16])];\n"
         "        tensor<int32, [4]> t1_st = const()[name=string(\"t1_st\"), val=tensor<int32, [4]>([1,1,1,1])];\n"
         "        tensor<fp16, [1, 8, 1, 16]> t1 = slice_by_index(begin=t1_bg, end=t1_ed, strides=t1_st, x=t0)[name=string(\"t1_sbi\")];\n"),
     "tensor<fp16, [1, 8, 1, 16]>"},
    {"pixel_shuffle", one_input(
         "        tensor<int32, [4]> t1_sh1 = const()[name=string(\"t1_sh1\"), val=tensor<int32, [4]>([1,8,2,32])];\n"
         "        tensor<fp16, [1, 8, 2, 32]> t1_r1 = reshape(shape=t1_sh1, x=t0)[name=string(\"t1_r1\")];\n"
         "        tensor<int32, [4]> t1_pm = const()[name=string(\"t1_pm\"), val=tensor<int32, [4]>([0,1,3,2])];\n"
         "        tensor<fp16, [1, 8, 32, 2]> t1_tr = transpose(perm=t1_pm, x=t1_r1)[name=string(\"t1_tr\")];\n"
         "        tensor<int32, [4]> t1_sh2 = const()[name=string(\"t1_sh2\"), val=tensor<int32, [4]>([1,8,1,64])];\n"
         "        tensor<fp16, [1, 8, 1, 64]> t1 = reshape(shape=t1_sh2, x=t1_tr)[name=string(\"t1_ps\")];\n"),
     "tensor<fp16, [1, 8, 1, 64]>"},
    {"select_with_cast_condition", program(kT + " t0, " + kT + " t1, " + kT + " t2",
         "        " + kB + " t3_cb = cast(x=t0, dtype=string(\"bool\"))[name=string(\"t3_cb\")];\n"
         "        " + kT + " t3 = select(cond=t3_cb, a=t1, b=t2)[name=string(\"t3_sel\")];\n",
         "t3"), kT},
    {"pwl_chain", one_input(
         "        fp16 t1_a1 = const()[name=string(\"t1_a1\"), val=fp16(3.0)];\n"
         "        fp16 t1_b1 = const()[name=string(\"t1_b1\"), val=fp16(-2.0)];\n"
         "        " + kT + " t1_t1 = mul(x=t0, y=t1_a1)[name=string(\"t1_t1\")];\n"
         "        " + kT + " t1_cr1 = add(x=t1_t1, y=t1_b1)[name=string(\"t1_cr1\")];\n"
         "        fp16 t1_a0 = const()[name=string(\"t1_a0\"), val=fp16(1.0)];\n"
         "        fp16 t1_b0 = const()[name=string(\"t1_b0\"), val=fp16(0.0)];\n"
         "        " + kT + " t1_t0 = mul(x=t0, y=t1_a0)[name=string(\"t1_t0\")];\n"
         "        " + kT + " t1_y0 = add(x=t1_t0, y=t1_b0)[name=string(\"t1_y0\")];\n"
         "        fp16 t1_th0 = const()[name=string(\"t1_th0\"), val=fp16(1.0)];\n"
         "        " + kB + " t1_mk0 = less(x=t0, y=t1_th0)[name=string(\"t1_mk0\")];\n"
         "        " + kT + " t1_cr0 = select(cond=t1_mk0, a=t1_y0, b=t1_cr1)[name=string(\"t1_cr0\")];\n"
         "        " + kT + " t1 = identity(x=t1_cr0)[name=string(\"t1_pwl\")];\n"), kT},
    {"scatter_mask_blob", two_inputs(
         "        " + kT + " t2_m = const()[name=string(\"t2_m\"), val=" + kT +
         "(BLOBFILE(path=string(\"@model_path/weights/w2.bin\"), offset=uint64(64)))];\n"
         "        fp16 t2_one = const()[name=string(\"t2_one\"), val=fp16(1.0)];\n"
         "        " + kT + " t2_inv = sub(x=t2_one, y=t2_m)[name=string(\"t2_inv\")];\n"
         "        " + kT + " t2_xb = mul(x=t0, y=t2_inv)[name=string(\"t2_xb\")];\n"
         "        " + kT + " t2_uu = mul(x=t1, y=t2_m)[name=string(\"t2_uu\")];\n"
         "        " + kT + " t2 = add(x=t2_xb, y=t2_uu)[name=string(\"t2_out\")];\n"), kT},
    // The CompiledMil docstring probe: dict without double braces, a statement over two lines.
    {"compiled_mil_probe", R"(
    program(1.3)
    [buildInfo = dict<string, string>({"coremlc-component-MIL", "3510.2.1"},
     {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""},
     {"coremltools-version", "9.0"})]
    {
        func main<ios18>(tensor<fp16, [1,32,1,32]> a_input0) {
            tensor<fp16, [1,32,1,32]> z_output0 =
                relu(x=a_input0)[name=string("z_output0")];
        } -> (z_output0);
    }
    )", "tensor<fp16, [1, 32, 1, 32]>"},
    // coremltools' compiled form: old dict types, spaced bindings, typed name and BLOBFILE strings.
    {"coremltools_ios16_text", R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3402.3.2"}, {"coremltools-version", "8.1"}})]
{
    func main<ios16>(tensor<fp16, [1, 10]> x, tensor<fp16, [1, 10]> y) {
            tensor<fp16, [10]> c = const()[name = tensor<string, []>("c"), val = tensor<fp16, [10]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/w2.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, []> e = const()[name = tensor<string, []>("e"), val = tensor<fp16, []>(0x0p+0)];
            tensor<fp16, [1, 10]> var_3 = mul(x = x, y = y)[name = tensor<string, []>("op_3_cast_fp16")];
            tensor<fp16, [1, 10]> var_4 = add(x = var_3, y = c)[name = tensor<string, []>("op_4")];
            tensor<fp16, [1, 10]> var_5 = log(x = var_4, epsilon = e)[name = tensor<string, []>("op_5")];
        } -> (var_5);
}
)", "tensor<fp16, [1, 10]>"},
};

// Parameterised fixture with no state of its own; GetParam yields the FragmentCase of the current
// instance.
class FragmentPrograms : public ::testing::TestWithParam<FragmentCase> {};

// Each case must check without error and produce exactly one output whose inferred type text
// equals output_type.
TEST_P(FragmentPrograms, CheckWithInferredOutputType) {
  const FragmentCase& c = GetParam();
  // w2.bin serves both the [1,16,1,32] mask (512 values) and, at another size, the [10] constant.
  size_t count = std::string(c.name) == "coremltools_ios16_text" ? 10 : 16 * 32;
  WeightResolver weights = resolver({{"w2.bin", blob_file(std::vector<uint8_t>(count * 2, 0))}});
  // Declared outside the try so that the assertions after the catch can use it.
  Program p;
  try {
    // A CompileError becomes a test failure that prints the diagnostic and then the whole program.
    // FAIL returns from the test body, so the checks below run only after a successful check.
    p = check_program(c.text, weights);
  } catch (const CompileError& e) {
    FAIL() << e.what() << "\n" << c.text;
  }
  // Exactly one output is required before output_value is used on the program.
  ASSERT_EQ(p.outputs.size(), 1u);
  // type_text prints the type in the same spaced spelling as output_type, so the comparison is an
  // exact string match.
  EXPECT_EQ(type_text(output_value(p).type), c.output_type);
}

// One test per case under the Frontend prefix, named by its name field. Names must therefore be
// unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frontend, FragmentPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FragmentCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorn::neural_engine::test
