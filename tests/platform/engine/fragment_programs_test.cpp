// Graph fragments written as the MIL backend assembles them run and compute
// their operation: math rebuilt from elementary operations, piecewise-linear
// selection chains, shape fragments and masks from weight files.
#include <functional>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"

namespace vorn::neural_engine::test {
namespace {

// kB writes out the same [1, 16, 1, 48] shape as kT by hand, so changing kC or kS means editing
// this string too.
const int64_t kC = 16, kS = 48;
const std::string kT = texts::T(kC, kS);
const std::string kB = "tensor<bool, [1, 16, 1, 48]>";
// The acos, tan and log bodies share this epsilon. Its value is 0x1.0c × 2^-17 = 268 × 2^-25 = 134
// / 16777216, the same amount the log case's reference adds to |x|.
const std::string kEps = "        fp16 t1_eps = const()[name=string(\"t1_eps\"), val=fp16(0x1.0cp-17)];\n";

// Each body reads t0 (and t9 when inputs is 2) and ends by assigning t1. The reference gets x and
// y as doubles; one-input cases ignore y. range goes to random_half, and ulps and absolute are
// near16's tolerances.
struct Case {
  const char* name;
  std::string body;
  int inputs;
  std::function<double(double, double)> reference;
  float range;
  double ulps, absolute;
};

std::vector<Case> cases() {
  // Prefixes the statement indent and the result type, so each line below only spells out the name
  // and the operation.
  auto s = [](const std::string& t, const std::string& text) { return "        " + t + text; };
  return {
      {"mod", s(kT, " t1_q = floor_div(x=t0, y=t9)[name=string(\"t1_q\")];\n") +
                  s(kT, " t1_qy = mul(x=t1_q, y=t9)[name=string(\"t1_qy\")];\n") +
                  s(kT, " t1 = sub(x=t0, y=t1_qy)[name=string(\"t1_out\")];\n"),
       2, [](double x, double y) { return x - std::floor(x / y) * y; }, 8, 2, 0.02},
      {"sinh", "        fp16 t1_n1 = const()[name=string(\"t1_n1\"), val=fp16(-1.0)];\n"
               "        fp16 t1_h = const()[name=string(\"t1_h\"), val=fp16(0.5)];\n" +
                   s(kT, " t1_nx = mul(x=t0, y=t1_n1)[name=string(\"t1_nx\")];\n") +
                   s(kT, " t1_ex = exp(x=t0)[name=string(\"t1_ex\")];\n") +
                   s(kT, " t1_enx = exp(x=t1_nx)[name=string(\"t1_enx\")];\n") +
                   s(kT, " t1_d = sub(x=t1_ex, y=t1_enx)[name=string(\"t1_d\")];\n") +
                   s(kT, " t1 = mul(x=t1_d, y=t1_h)[name=string(\"t1_out\")];\n"),
       1, [](double x, double) { return std::sinh(x); }, 5, 3, 2e-3},
      {"acos", "        fp16 t1_hp = const()[name=string(\"t1_hp\"), val=fp16(1.5703125)];\n"
               "        fp16 t1_one = const()[name=string(\"t1_one\"), val=fp16(1.0)];\n" + kEps +
                   s(kT, " t1_xsq = mul(x=t0, y=t0)[name=string(\"t1_xsq\")];\n") +
                   s(kT, " t1_d2 = sub(x=t1_one, y=t1_xsq)[name=string(\"t1_d2\")];\n") +
                   s(kT, " t1_d2e = add(x=t1_d2, y=t1_eps)[name=string(\"t1_d2e\")];\n") +
                   s(kT, " t1_d = sqrt(x=t1_d2e)[name=string(\"t1_d\")];\n") +
                   s(kT, " t1_r = real_div(x=t0, y=t1_d)[name=string(\"t1_r\")];\n") +
                   s(kT, " t1_asv = atan(x=t1_r)[name=string(\"t1_asv\")];\n") +
                   s(kT, " t1 = sub(x=t1_hp, y=t1_asv)[name=string(\"t1_out\")];\n"),
       1, [](double x, double) { return std::acos(x); }, 0.95f, 4, 4e-3},
      {"tan", kEps + s(kT, " t1_sx = sin(x=t0)[name=string(\"t1_sx\")];\n") +
                  s(kT, " t1_cx = cos(x=t0)[name=string(\"t1_cx\")];\n") +
                  s(kT, " t1_cxe = add(x=t1_cx, y=t1_eps)[name=string(\"t1_cxe\")];\n") +
                  s(kT, " t1 = real_div(x=t1_sx, y=t1_cxe)[name=string(\"t1_out\")];\n"),
       1, [](double x, double) { return std::tan(x); }, 1.2f, 3, 2e-3},
      {"log", kEps + s(kT, " t1 = log(epsilon=t1_eps, x=t0)[name=string(\"t1_log\")];\n"), 1,
       [](double x, double) { return std::log(std::fabs(x) + 134.0 / 16777216.0); }, 100, 1, 0},
      {"pwl", "        fp16 t1_a1 = const()[name=string(\"t1_a1\"), val=fp16(3.0)];\n"
              "        fp16 t1_b1 = const()[name=string(\"t1_b1\"), val=fp16(-2.0)];\n" +
                  s(kT, " t1_t1 = mul(x=t0, y=t1_a1)[name=string(\"t1_t1\")];\n") +
                  s(kT, " t1_cr1 = add(x=t1_t1, y=t1_b1)[name=string(\"t1_cr1\")];\n") +
                  "        fp16 t1_a0 = const()[name=string(\"t1_a0\"), val=fp16(1.0)];\n"
                  "        fp16 t1_b0 = const()[name=string(\"t1_b0\"), val=fp16(0.0)];\n" +
                  s(kT, " t1_t0 = mul(x=t0, y=t1_a0)[name=string(\"t1_t0\")];\n") +
                  s(kT, " t1_y0 = add(x=t1_t0, y=t1_b0)[name=string(\"t1_y0\")];\n") +
                  "        fp16 t1_th0 = const()[name=string(\"t1_th0\"), val=fp16(1.0)];\n" +
                  s(kB, " t1_mk0 = less(x=t0, y=t1_th0)[name=string(\"t1_mk0\")];\n") +
                  s(kT, " t1_cr0 = select(cond=t1_mk0, a=t1_y0, b=t1_cr1)[name=string(\"t1_cr0\")];\n") +
                  s(kT, " t1 = identity(x=t1_cr0)[name=string(\"t1_pwl\")];\n"),
       1, [](double x, double) { return x < 1 ? x : 3 * x - 2; }, 4, 1, 0},
  };
}

// Every case draws from seeds 31 and 32, so the cases differ only in range and in the fix-ups
// below.
TEST(FragmentPrograms, ElementwiseFragmentsComputeTheirFunction) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto x = random_half(size_t(kC * kS), c.range, 31);
    // y is drawn for one-input cases too: the divisor fix-up and the reference call both index it,
    // and the reference then ignores it.
    auto y = random_half(size_t(kC * kS), c.range, 32);
    // Clearing the fp16 sign bit makes every log input non-negative. A negative zero becomes +0,
    // which the epsilon keeps finite.
    if (std::string(c.name) == "log")
      for (auto& h : x) h &= 0x7FFF;
    // Divisors of mod at least 0.5: a quotient beyond the fp16 range is
    // infinite in the fragment's own arithmetic.
    for (auto& h : y)
      if (std::fabs(half_to_float(h)) < 0.5f) h = float_to_half(std::copysign(0.5f, half_to_float(h)) + half_to_float(h));
    // The parameter names t0 and t9 must match the names the case bodies read.
    std::string params = kT + " t0" + (c.inputs == 2 ? ", " + kT + " t9" : "");
    std::vector<std::vector<uint8_t>> in{bytes_of(x)};
    if (c.inputs == 2) in.push_back(bytes_of(y));
    auto out = run_program(texts::frame(params, c.body, "t1"), in);
    ASSERT_EQ(out.size(), 1u);
    auto got = values_of<uint16_t>(out[0]);
    // bad counts every mismatch, but the short-circuit `bad++ < 3` only increments on a failure,
    // and just the first three failures are printed.
    size_t bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      // Both the reference and the comparison work in double on the fp16 inputs as stored, not on
      // the floats random_half was asked for.
      double want = c.reference(half_to_float(x[i]), half_to_float(y[i])), g = half_to_float(got[i]);
      if (!near16(g, want, c.ulps, c.absolute) && bad++ < 3)
        ADD_FAILURE() << "x=" << half_to_float(x[i]) << " y=" << half_to_float(y[i]) << ": got " << g << ", want " << want;
    }
    EXPECT_EQ(bad, 0u);
  }
}

TEST(FragmentPrograms, PixelShuffleAndReduceProduct) {
  // The input has c·r = 16 channels of s = 16 columns; the output has 8 channels of 32 columns.
  const int64_t c = 8, s = 16, r = 2;  // input [1, 16, 1, 16] -> [1, 8, 1, 32]
  // The first reshape groups each pair of input channels under one output channel. The transpose
  // moves the pair index innermost, and the last reshape flattens position and pair index into 32
  // columns.
  std::string body =
      "        tensor<int32, [4]> t1_sh1 = const()[name=string(\"t1_sh1\"), val=tensor<int32, [4]>([1,8,2,16])];\n"
      "        tensor<fp16, [1, 8, 2, 16]> t1_r1 = reshape(shape=t1_sh1, x=t0)[name=string(\"t1_r1\")];\n"
      "        tensor<int32, [4]> t1_pm = const()[name=string(\"t1_pm\"), val=tensor<int32, [4]>([0,1,3,2])];\n"
      "        tensor<fp16, [1, 8, 16, 2]> t1_tr = transpose(perm=t1_pm, x=t1_r1)[name=string(\"t1_tr\")];\n"
      "        tensor<int32, [4]> t1_sh2 = const()[name=string(\"t1_sh2\"), val=tensor<int32, [4]>([1,8,1,32])];\n"
      "        " + texts::T(c, s * r) + " t1 = reshape(shape=t1_sh2, x=t1_tr)[name=string(\"t1_ps\")];\n";
  std::vector<uint16_t> x(size_t(c * r * s));
  // Each element holds its own flat index, channel·16 + position. All 256 indices are exact in
  // fp16, so any misplaced element shows up as a wrong value.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float_to_half(float(i));
  auto out = run_program(texts::frame(texts::T(c * r, s) + " t0", body, "t1"), {bytes_of(x)});
  ASSERT_EQ(out.size(), 1u);
  auto y = values_of<uint16_t>(out[0]);
  // Worked example: ch = 1, pos = 3, i = 1 reads input channel 3 at position 3, value 3·16 + 3 =
  // 51. The expected output index is 1·32 + 3·2 + 1 = 39.
  for (int64_t ch = 0; ch < c; ++ch)
    for (int64_t pos = 0; pos < s; ++pos)
      for (int64_t i = 0; i < r; ++i)  // input channel ch*r+i at pos lands in channel ch at pos*r+i
        ASSERT_EQ(half_to_float(y[size_t(ch * s * r + pos * r + i)]), float((ch * r + i) * s + pos));

  // REDUCE_PROD as a product over the channels: signs and a zero carry through.
  const std::string ti = texts::T(6, 32), tr = "tensor<fp16, [1, 1, 1, 32]>";
  // Reducing axis 1 with keep_dims leaves [1, 1, 1, 32]: one product of the six channel values per
  // column.
  std::string prod =
      "        tensor<int32, [1]> t1_ax = const()[name=string(\"t1_ax\"), val=tensor<int32, [1]>([1])];\n"
      "        bool t1_kd = const()[name=string(\"t1_kd\"), val=bool(true)];\n"
      "        " + tr + " t1 = reduce_prod(x=t0, axes=t1_ax, keep_dims=t1_kd)[name=string(\"t1_out\")];\n";
  auto p = random_half(6 * 32, 2, 33);
  // Adding 0.5 to each magnitude while keeping its sign puts every factor at 0.5 or more. Products
  // of six then stay clear of fp16 underflow, and the signs still vary.
  for (auto& h : p) h = float_to_half(std::copysign(std::fabs(half_to_float(h)) + 0.5f, half_to_float(h)));
  // Channel 3 of column 7 is zero, so that column's expected product is exactly zero whatever the
  // other five signs are.
  p[3 * 32 + 7] = float_to_half(0.0f);
  auto po = run_program(texts::frame(ti + " t0", prod, "t1"), {bytes_of(p)});
  ASSERT_EQ(po.size(), 1u);
  auto got = values_of<uint16_t>(po[0]);
  for (int64_t col = 0; col < 32; ++col) {
    // The reference multiplies the same stored fp16 values in double, channel by channel, and
    // allows 2 ulps in the result.
    double want = 1;
    for (int64_t ch = 0; ch < 6; ++ch) want *= half_to_float(p[size_t(ch * 32 + col)]);
    EXPECT_TRUE(near16(half_to_float(got[size_t(col)]), want, 2.0)) << col << ": " << half_to_float(got[size_t(col)]) << ", want " << want;
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
