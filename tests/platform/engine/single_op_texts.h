// The single-op programs libvorn generates, as MIL text for a [1, C, 1, S]
// activation (the generators' statements, written out here because the
// platform layer does not depend on libvorn's generators). Shared by the
// tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::neural_engine::texts {

// Every generated text starts with the program line and this buildInfo dictionary. frame places it
// before the main function.
inline const std::string kHeader =
    "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"}})]\n{\n";

// Wraps parameters, body and output name into one main function. For example, frame("T x", body,
// "y") ends with "    } -> (y);\n}\n". Each body line must bring its own indentation and newline.
inline std::string frame(const std::string& params, const std::string& body, const std::string& out) {
  return kHeader + "    func main<ios18>(" + params + ") {\n" + body + "    } -> (" + out + ");\n}\n";
}
// Yields "tensor<fp16, [1, 7, 1, 16]>" for T(7, 16). compact yields the same shape without spaces,
// and layer_norm uses that form for its intermediates.
inline std::string T(int64_t c, int64_t s) {
  return "tensor<fp16, [1, " + std::to_string(c) + ", 1, " + std::to_string(s) + "]>";
}
inline std::string compact(int64_t c, int64_t s) {
  return "tensor<fp16, [1," + std::to_string(c) + ",1," + std::to_string(s) + "]>";
}
// reduced is the shape left after reducing axis 1 with keep_dims, [1, 1, 1, S]. vec is a
// per-channel [1, C, 1, 1] constant that broadcasts along S.
inline std::string reduced(int64_t s) { return "tensor<fp16, [1,1,1," + std::to_string(s) + "]>"; }
inline std::string vec(int64_t c) { return "tensor<fp16, [1," + std::to_string(c) + ",1,1]>"; }
inline std::string blob(const std::string& type, const std::string& file) {
  return type + "(BLOBFILE(path=string(\"@model_path/weights/" + file + "\"), offset=uint64(64)))";
}
// Indents by eight spaces and writes the type. text must start with a space and end with ";\n".
inline std::string stmt(const std::string& type, const std::string& text) { return "        " + type + text; }

inline std::string conv(int64_t cin, int64_t cout, int64_t s) {
  // The weight type is [cout, cin, 1, 1]. With that 1x1 kernel, stride 1, zero padding, dilation 1
  // and one group, the conv is a matrix product at each spatial position.
  std::string k = "tensor<fp16, [" + std::to_string(cout) + "," + std::to_string(cin) + ",1,1]>";
  return frame(T(cin, s) + " x",
               "        string pt = const()[name=string(\"pt\"), val=string(\"valid\")];\n"
               "        tensor<int32, [2]> st = const()[name=string(\"st\"), val=tensor<int32, [2]>([1,1])];\n"
               "        tensor<int32, [4]> pd = const()[name=string(\"pd\"), val=tensor<int32, [4]>([0,0,0,0])];\n"
               "        tensor<int32, [2]> dl = const()[name=string(\"dl\"), val=tensor<int32, [2]>([1,1])];\n"
               "        int32 gr = const()[name=string(\"gr\"), val=int32(1)];\n" +
                   stmt(k, " W = const()[name=string(\"W\"), val=" + blob(k, "weight.bin") + "];\n") +
                   stmt(T(cout, s), " y = conv(dilations=dl, groups=gr, pad=pd, pad_type=pt, strides=st, weight=W, "
                                    "x=x)[name=string(\"y\")];\n"),
               "y");
}

// When max |x| over the channels reaches 256, x is scaled by 2^-8 first, since 256^2 = 65536 would
// overflow fp16. eps is scaled by sc^2 to match. Traced: rrms = 1/(sc * sqrt(ms + eps)), and x *
// rrms * sc = x / sqrt(ms + eps), the same as with sc = 1.
inline std::string rmsnorm(int64_t c, int64_t s) {
  std::string t = T(c, s), r = reduced(s), v = vec(c);
  // Boolean shape of the per-position comparison. select then turns it into the scale rms_sc.
  std::string rb = "tensor<bool, [1,1,1," + std::to_string(s) + "]>";
  return frame(t + " x",
               stmt(t, " rms_abs = abs(x=x)[name=string(\"rms_abs\")];\n") +
                   "        tensor<int32, [1]> rms_ax = const()[name=string(\"rms_ax\"), val=tensor<int32, [1]>([1])];\n"
                   "        bool rms_kd = const()[name=string(\"rms_kd\"), val=bool(true)];\n" +
                   stmt(r, " rms_max = reduce_max(x=rms_abs, axes=rms_ax, keep_dims=rms_kd)[name=string(\"rms_max\")];\n") +
                   "        fp16 rms_lim = const()[name=string(\"rms_lim\"), val=fp16(256.0)];\n" +
                   stmt(rb, " rms_big = greater_equal(x=rms_max, y=rms_lim)[name=string(\"rms_big\")];\n") +
                   "        fp16 rms_down = const()[name=string(\"rms_down\"), val=fp16(0.00390625)];\n"
                   "        fp16 rms_one = const()[name=string(\"rms_one\"), val=fp16(1.0)];\n" +
                   stmt(r, " rms_sc = select(cond=rms_big, a=rms_down, b=rms_one)[name=string(\"rms_sc\")];\n") +
                   stmt(t, " rms_xs = mul(x=x, y=rms_sc)[name=string(\"rms_xs\")];\n") +
                   stmt(t, " rms_sq = mul(x=rms_xs, y=rms_xs)[name=string(\"rms_sq\")];\n") +
                   stmt(r, " rms_ms = reduce_mean(x=rms_sq, axes=rms_ax, keep_dims=rms_kd)[name=string(\"rms_ms\")];\n") +
                   "        fp16 rms_eps = const()[name=string(\"rms_eps\"), val=fp16(9.765625e-4)];\n" +
                   stmt(r, " rms_sc2 = mul(x=rms_sc, y=rms_sc)[name=string(\"rms_sc2\")];\n") +
                   stmt(r, " rms_epss = mul(x=rms_sc2, y=rms_eps)[name=string(\"rms_epss\")];\n") +
                   stmt(r, " rms_mse = add(x=rms_ms, y=rms_epss)[name=string(\"rms_mse\")];\n") +
                   "        fp16 rms_nhalf = const()[name=string(\"rms_nhalf\"), val=fp16(-0.5)];\n" +
                   stmt(r, " rms_rrms = pow(x=rms_mse, y=rms_nhalf)[name=string(\"rms_rrms\")];\n") +
                   stmt(t, " rms_xrs = mul(x=x, y=rms_rrms)[name=string(\"rms_xrs\")];\n") +
                   stmt(t, " rms_xr = mul(x=rms_xrs, y=rms_sc)[name=string(\"rms_xr\")];\n") +
                   stmt(v, " rms_w = const()[name=string(\"rms_w\"), val=" + blob(v, "scale.bin") + "];\n") +
                   stmt(t, " out = mul(x=rms_xr, y=rms_w)[name=string(\"out\")];\n"),
               "out");
}

// Builds 0.5x(1 + tanh(0.7979(x + 0.044715x^3))) one op at a time. Each intermediate is a separate
// fp16 tensor, so each step is rounded.
inline std::string gelu(int64_t c, int64_t s) {
  std::string t = T(c, s);
  return frame(t + " x",
               stmt(t, " g_x2 = mul(x=x, y=x)[name=string(\"g_x2\")];\n") +
                   stmt(t, " g_x3 = mul(x=g_x2, y=x)[name=string(\"g_x3\")];\n") +
                   "        fp16 g_c1 = const()[name=string(\"g_c1\"), val=fp16(0.044715)];\n" +
                   stmt(t, " g_cx3 = mul(x=g_x3, y=g_c1)[name=string(\"g_cx3\")];\n") +
                   stmt(t, " g_inner = add(x=x, y=g_cx3)[name=string(\"g_inner\")];\n") +
                   "        fp16 g_c2 = const()[name=string(\"g_c2\"), val=fp16(0.7979)];\n" +
                   stmt(t, " g_scaled = mul(x=g_inner, y=g_c2)[name=string(\"g_scaled\")];\n") +
                   stmt(t, " g_th = tanh(x=g_scaled)[name=string(\"g_th\")];\n") +
                   "        fp16 g_one = const()[name=string(\"g_one\"), val=fp16(1.0)];\n" +
                   stmt(t, " g_onep = add(x=g_th, y=g_one)[name=string(\"g_onep\")];\n") +
                   "        fp16 g_half = const()[name=string(\"g_half\"), val=fp16(0.5)];\n" +
                   stmt(t, " g_hx = mul(x=x, y=g_half)[name=string(\"g_hx\")];\n") +
                   stmt(t, " y = mul(x=g_hx, y=g_onep)[name=string(\"y\")];\n"),
               "y");
}

// Axis 1 is the channel axis, the same axis the test's reference normalises over.
inline std::string softmax(int64_t c, int64_t s) {
  return frame(T(c, s) + " x",
               "        int32 sm_ax = const()[name=string(\"sm_ax\"), val=int32(1)];\n" +
                   stmt(T(c, s), " y = softmax(axis=sm_ax, x=x)[name=string(\"sm\")];\n"),
               "y");
}

// Only an identity op is emitted. name, avg_pool_lowered or max_pool_lowered in the tests, is the
// only difference between the variants.
inline std::string pool(int64_t c, int64_t s, const std::string& name) {
  return frame(T(c, s) + " x", stmt(T(c, s), " y = identity(x=x)[name=string(\"" + name + "\")];\n"), "y");
}

// prefix "lnd_", "lor_" or "lxr_".
inline std::string logical(int64_t c, int64_t s, const std::string& prefix) {
  // b is the boolean tensor of the same [1, C, 1, S] shape, used for the casts.
  std::string t = T(c, s), b = "tensor<bool, [1, " + std::to_string(c) + ", 1, " + std::to_string(s) + "]>";
  // Casting to bool and back gives each operand as 0 or 1. Then and is the product, or is the
  // maximum, and exclusive or is not_equal cast back. The prefix keeps op names distinct per
  // variant.
  std::string body =
      stmt(b, " xb = cast(x=x, dtype=string(\"bool\"))[name=string(\"" + prefix + "xb\")];\n") +
      stmt(b, " yb = cast(x=y, dtype=string(\"bool\"))[name=string(\"" + prefix + "yb\")];\n") +
      stmt(t, " xf = cast(x=xb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "xf\")];\n") +
      stmt(t, " yf = cast(x=yb, dtype=string(\"fp16\"))[name=string(\"" + prefix + "yf\")];\n");
  if (prefix == "lnd_") body += stmt(t, " z = mul(x=xf, y=yf)[name=string(\"lnd_out\")];\n");
  if (prefix == "lor_") body += stmt(t, " z = maximum(x=xf, y=yf)[name=string(\"lor_out\")];\n");
  if (prefix == "lxr_") {
    body += stmt(b, " zb = not_equal(x=xf, y=yf)[name=string(\"lxr_zb\")];\n");
    body += stmt(t, " z = cast(x=zb, dtype=string(\"fp16\"))[name=string(\"lxr_out\")];\n");
  }
  // Two inputs, x then y, in the order run1 passes them.
  return frame(t + " x, " + t + " y", body, "z");
}

inline std::string add(int64_t c, int64_t s) {
  return frame(T(c, s) + " x, " + T(c, s) + " y", stmt(T(c, s), " z = add(x = x, y = y)[name=string(\"add\")];\n"), "z");
}
inline std::string mul(int64_t c, int64_t s) {
  return frame(T(c, s) + " x, " + T(c, s) + " y", stmt(T(c, s), " z = mul(x=x, y=y)[name=string(\"mul\")];\n"), "z");
}
inline std::string silu(int64_t c, int64_t s) {
  return frame(T(c, s) + " x",
               stmt(T(c, s), " sig = sigmoid(x=x)[name=string(\"sig\")];\n") +
                   stmt(T(c, s), " y = mul(x=x, y=sig)[name=string(\"silu\")];\n"),
               "y");
}
// perm [0, 3, 2, 1] swaps axes 1 and 3, so [1, C, 1, S] becomes [1, S, 1, C], hence the output
// type T(s, c).
inline std::string transpose(int64_t c, int64_t s) {
  return frame(T(c, s) + " x",
               "        tensor<int32, [4]> perm = const()[name=string(\"perm\"), val=tensor<int32, [4]>([0,3,2,1])];\n" +
                   stmt(T(s, c), " y = transpose(perm=perm, x=x)[name=string(\"tr\")];\n"),
               "y");
}

// Mean over channels, centring, variance as the mean of squares, plus 1e-5, pow -0.5 for the
// reciprocal deviation, then gamma and beta. These are the steps norm_reference mirrors.
inline std::string layer_norm(int64_t c, int64_t s) {
  std::string a = compact(c, s), r = reduced(s), v = vec(c);
  return frame(T(c, s) + " x",
               "        tensor<int32, [1]> ln_ax = const()[name=string(\"ln_ax\"), val=tensor<int32, [1]>([1])];\n"
               "        bool ln_kd = const()[name=string(\"ln_kd\"), val=bool(true)];\n" +
                   stmt(r, " ln_mean = reduce_mean(x=x, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_mean\")];\n") +
                   stmt(a, " ln_cent = sub(x=x, y=ln_mean)[name=string(\"ln_cent\")];\n") +
                   stmt(a, " ln_sq = mul(x=ln_cent, y=ln_cent)[name=string(\"ln_sq\")];\n") +
                   stmt(r, " ln_var = reduce_mean(x=ln_sq, axes=ln_ax, keep_dims=ln_kd)[name=string(\"ln_var\")];\n") +
                   "        fp16 ln_eps = const()[name=string(\"ln_eps\"), val=fp16(1e-05)];\n" +
                   stmt(r, " ln_veps = add(x=ln_var, y=ln_eps)[name=string(\"ln_veps\")];\n") +
                   "        fp16 ln_nhalf = const()[name=string(\"ln_nhalf\"), val=fp16(-0.5)];\n" +
                   stmt(r, " ln_rstd = pow(x=ln_veps, y=ln_nhalf)[name=string(\"ln_rstd\")];\n") +
                   stmt(a, " ln_norm = mul(x=ln_cent, y=ln_rstd)[name=string(\"ln_norm\")];\n") +
                   stmt(v, " ln_g = const()[name=string(\"ln_g\"), val=" + blob(v, "gamma.bin") + "];\n") +
                   stmt(a, " ln_scaled = mul(x=ln_norm, y=ln_g)[name=string(\"ln_scaled\")];\n") +
                   stmt(v, " ln_beta = const()[name=string(\"ln_beta\"), val=" + blob(v, "beta.bin") + "];\n") +
                   stmt(a, " out = add(x=ln_scaled, y=ln_beta)[name=string(\"out\")];\n"),
               "out");
}

}  // namespace vorn::neural_engine::texts
