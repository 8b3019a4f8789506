// Programs shaped as converters write them, end to end against float64: a
// transformer block with int8 weights and a small convolutional net.
#include <algorithm>
#include <random>

#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

using Matrix = std::vector<double>;  // row-major

// Each value in [-127, 127] is passed through int8_t before becoming a byte, so -3 is stored as
// 253; the blob is written with dtype_code 4 and the other BlobSpec fields left at their defaults.
std::vector<uint8_t> int8_blob(const std::vector<int>& values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(uint8_t(int8_t(v)));
  BlobSpec layout;
  layout.dtype_code = 4;
  return blob_file(bytes, layout);
}

// Joins values with ", " for MIL literals; std::to_string prints six decimals, so a multiple of
// 1/64 such as 0.015625 is written exactly, which is why the literals here come from exact_values.
std::string list(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
  return s;
}

// Values exactly representable in fp16: multiples of 1/64 in [-range, range].
std::vector<double> exact_values(size_t n, double range, uint32_t seed) {
  // Integers are drawn from [-range*64, range*64] and divided by 64; with range 0.5 that is
  // -32..32, giving -0.5 to 0.5 in steps of 0.015625. A fixed seed gives the same values on each
  // run.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-int(range * 64), int(range * 64));
  std::vector<double> v(n);
  for (double& x : v) x = d(rng) / 64.0;
  return v;
}

std::vector<int> int8_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // The range is symmetric, so -128 is never drawn.
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int> v(n);
  for (int& x : v) x = d(rng);
  return v;
}

// Population variance (divided by d, not d - 1) with epsilon 1e-5 in double, one row of d values
// at a time; the mean adds x/d per term instead of dividing once at the end.
Matrix layer_norm(const Matrix& x, size_t rows, size_t d, const std::vector<double>& g, const std::vector<double>& b) {
  Matrix y(x.size());
  for (size_t r = 0; r < rows; ++r) {
    double m = 0, v = 0;
    for (size_t i = 0; i < d; ++i) m += x[r * d + i] / double(d);
    for (size_t i = 0; i < d; ++i) v += (x[r * d + i] - m) * (x[r * d + i] - m) / double(d);
    for (size_t i = 0; i < d; ++i) y[r * d + i] = (x[r * d + i] - m) / std::sqrt(v + 1e-5) * g[i] + b[i];
  }
  return y;
}

// x [rows, in] times W^T (W [out, in]) plus bias.
Matrix linear(const Matrix& x, size_t rows, size_t in, const Matrix& w, size_t out, const std::vector<double>& bias) {
  Matrix y(rows * out);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o) {
      // The accumulator starts at bias[o], so every caller must pass a bias of length out; the
      // calls without a bias pass a vector of zeros.
      double acc = bias[o];
      for (size_t k = 0; k < in; ++k) acc += x[r * in + k] * w[o * in + k];
      y[r * out + o] = acc;
    }
  return y;
}

// A pre-norm block: T = 8 tokens of D = 16, two heads of 8, an MLP of 32.
TEST(ModelPrograms, TransformerBlockWithInt8Weights) {
  // T tokens of width D, H heads of E = D / H columns each, and an MLP hidden width F.
  const size_t T = 8, D = 16, H = 2, E = 8, F = 32;
  // Distinct seeds 1 to 4 give the four weight matrices different values.
  std::vector<int> wqkv = int8_values(3 * D * D, 1), wo = int8_values(D * D, 2), w1 = int8_values(F * D, 3),
                   w2 = int8_values(D * F, 4);
  // One fp16 scale per output row (blocks of a whole row), as converters quantise.
  auto scales = [](size_t rows, double base) {
    std::vector<double> s;
    // Row r gets base * (1 + r % 4) / 4; with base 1/256 the cycle is 1/1024, 1/512, 3/1024,
    // 1/256. Every value is a small multiple of a power of two, so it is exact in fp16.
    for (size_t r = 0; r < rows; ++r) s.push_back(base * (1 + double(r % 4)) / 4);
    return s;
  };
  // w2 reduces over F = 32 inputs, twice as many as the others, and its scale base is half theirs.
  std::vector<double> sqkv = scales(3 * D, 1.0 / 256), so = scales(D, 1.0 / 256), s1 = scales(F, 1.0 / 256),
                      s2 = scales(D, 1.0 / 512);
  std::vector<double> g1 = exact_values(D, 1, 5), b1 = exact_values(D, 0.5, 6), g2 = exact_values(D, 1, 7),
                      b2 = exact_values(D, 0.5, 8), bqkv = exact_values(3 * D, 0.25, 9);
  auto dequant = [](const std::vector<int>& q, const std::vector<double>& s, size_t in) {
    Matrix w(q.size());
    // The row of flat index i is i / in, so element (o, k) of an [out, in] matrix is multiplied by
    // s[o], the same per-row scale the program passes as an [out, 1] tensor.
    for (size_t i = 0; i < q.size(); ++i) w[i] = s[i / in] * q[i];
    return w;
  };
  std::string causal;
  for (size_t l = 0; l < T; ++l)
    for (size_t s = 0; s < T; ++s) causal += std::string(l || s ? ", " : "") + (s <= l ? "true" : "false");
  auto weight = [](const std::string& name, size_t out, size_t in, const std::vector<double>& scale) {
    // Emits two statements: the int8 constant read from weights/<name>.bin at offset 64, then the
    // fp16 tensor under the plain name, which the body's linears use as their weight.
    std::string shape = "[" + std::to_string(out) + ", " + std::to_string(in) + "]";
    return "        tensor<int8, " + shape + "> " + name + "_q = const()[name = string(\"" + name + "_q\"), val = tensor<int8, " +
           shape + ">(BLOBFILE(path = string(\"@model_path/weights/" + name + ".bin\"), offset = uint64(64)))];\n" +
           "        tensor<fp16, " + shape + "> " + name + " = constexpr_blockwise_shift_scale(data = " + name +
           "_q, scale = tensor<fp16, [" + std::to_string(out) + ", 1]>([" + list(scale) + "]))[name = string(\"" +
           name + "\")];\n";
  };
  // The [1, T, D] type is written out for T = 8 and D = 16; the same numbers are spelled out
  // across the body, so changing T, D, H or F means editing those literals too.
  const std::string t = "tensor<fp16, [1, 8, 16]>";
  HarnessCase c;
  c.op = "transformer block";
  // Inputs are multiples of 1/64 in [-2, 2], so converting x to fp16 adds no error of its own.
  c.inputs = {tensor("x", "fp16", {1, 8, 16}, exact_values(T * D, 2, 10))};
  c.outputs = {tensor("y", "fp16", {1, 8, 16})};
  c.body =
      weight("wqkv", 3 * D, D, sqkv) + weight("wo", D, D, so) + weight("w1", F, D, s1) + weight("w2", D, F, s2) +
      "        tensor<int32, [1]> last = const()[name = string(\"last\"), val = tensor<int32, [1]>([-1])];\n"
      "        " + t + " ln1 = layer_norm(axes = last, beta = tensor<fp16, [16]>([" + list(b1) + "]), epsilon = fp16(1e-05), "
      "gamma = tensor<fp16, [16]>([" + list(g1) + "]), x = x)[name = string(\"ln1\")];\n"
      "        tensor<fp16, [1, 8, 48]> qkv = linear(bias = tensor<fp16, [48]>([" + list(bqkv) + "]), weight = wqkv, x = ln1)"
      "[name = string(\"qkv\")];\n"
      "        " + t + " q, " + t + " k, " + t + " v = split(axis = int32(-1), num_splits = int32(3), x = qkv)"
      "[name = string(\"qkv_split\")];\n"
      "        tensor<int32, [4]> heads = const()[name = string(\"heads\"), val = tensor<int32, [4]>([1, 8, 2, 8])];\n"
      "        tensor<int32, [4]> perm = const()[name = string(\"perm\"), val = tensor<int32, [4]>([0, 2, 1, 3])];\n"
      "        tensor<fp16, [1, 8, 2, 8]> qh = reshape(shape = heads, x = q)[name = string(\"qh\")];\n"
      "        tensor<fp16, [1, 8, 2, 8]> kh = reshape(shape = heads, x = k)[name = string(\"kh\")];\n"
      "        tensor<fp16, [1, 8, 2, 8]> vh = reshape(shape = heads, x = v)[name = string(\"vh\")];\n"
      "        tensor<fp16, [1, 2, 8, 8]> qt = transpose(perm = perm, x = qh)[name = string(\"qt\")];\n"
      "        tensor<fp16, [1, 2, 8, 8]> kt = transpose(perm = perm, x = kh)[name = string(\"kt\")];\n"
      "        tensor<fp16, [1, 2, 8, 8]> vt = transpose(perm = perm, x = vh)[name = string(\"vt\")];\n"
      "        tensor<bool, [8, 8]> mask = const()[name = string(\"mask\"), val = tensor<bool, [8, 8]>([" + causal + "])];\n"
      "        tensor<fp16, [1, 2, 8, 8]> att = scaled_dot_product_attention(attn_mask = mask, key = kt, query = qt, value = vt)"
      "[name = string(\"att\")];\n"
      "        tensor<fp16, [1, 8, 2, 8]> att_t = transpose(perm = perm, x = att)[name = string(\"att_t\")];\n"
      "        tensor<int32, [3]> merged = const()[name = string(\"merged\"), val = tensor<int32, [3]>([1, 8, 16])];\n"
      "        " + t + " att_m = reshape(shape = merged, x = att_t)[name = string(\"att_m\")];\n"
      "        " + t + " o = linear(weight = wo, x = att_m)[name = string(\"o\")];\n"
      "        " + t + " h = add(x = x, y = o)[name = string(\"h\")];\n"
      "        " + t + " ln2 = layer_norm(axes = last, beta = tensor<fp16, [16]>([" + list(b2) + "]), epsilon = fp16(1e-05), "
      "gamma = tensor<fp16, [16]>([" + list(g2) + "]), x = h)[name = string(\"ln2\")];\n"
      "        tensor<fp16, [1, 8, 32]> f1 = linear(weight = w1, x = ln2)[name = string(\"f1\")];\n"
      "        tensor<fp16, [1, 8, 32]> g = gelu(mode = string(\"EXACT\"), x = f1)[name = string(\"g\")];\n"
      "        " + t + " f2 = linear(weight = w2, x = g)[name = string(\"f2\")];\n"
      "        " + t + " y = add(x = h, y = f2)[name = string(\"y\")];\n";
  // Only the four int8 matrices come from blob files; the norm parameters and the qkv bias are
  // literals in the body.
  c.weights = resolver({{"wqkv.bin", int8_blob(wqkv)}, {"wo.bin", int8_blob(wo)}, {"w1.bin", int8_blob(w1)},
                        {"w2.bin", int8_blob(w2)}});
  // Captures by value and repeats the body step by step in double, without the fp16 rounding
  // between steps.
  c.reference = [=](const Tensors& in) {
    const Matrix& x = in[0];
    Matrix ln1 = layer_norm(x, T, D, g1, b1);
    Matrix qkv = linear(ln1, T, D, dequant(wqkv, sqkv, D), 3 * D, bqkv);
    Matrix att(T * D);
    // A row of qkv is [q | k | v], each D wide, and head h owns columns h*E to h*E + E - 1 of each
    // third, matching split into thirds then reshape to [1, 8, 2, 8]. For example, key element e
    // of head 1 is at column D + 8 + e.
    for (size_t h = 0; h < H; ++h)
      for (size_t l = 0; l < T; ++l) {
        std::vector<double> w(T);
        double top = -INFINITY, sum = 0;
        // Only s <= l is visited, so masked positions carry zero weight; scores are divided by
        // sqrt(E) and the running maximum is kept for the softmax.
        for (size_t s = 0; s <= l; ++s) {
          double dot = 0;
          for (size_t e = 0; e < E; ++e) dot += qkv[l * 3 * D + h * E + e] * qkv[s * 3 * D + D + h * E + e];
          w[s] = dot / std::sqrt(double(E));
          top = std::max(top, w[s]);
        }
        // The maximum is subtracted before exp so the largest term is exp(0) = 1; each w[s] is
        // replaced by its exponential while sum accumulates it.
        for (size_t s = 0; s <= l; ++s) sum += (w[s] = std::exp(w[s] - top));
        for (size_t e = 0; e < E; ++e) {
          double acc = 0;
          for (size_t s = 0; s <= l; ++s) acc += w[s] / sum * qkv[s * 3 * D + 2 * D + h * E + e];
          // Writing at l*D + h*E + e gives the layout that transposing back and reshaping to [1,
          // 8, 16] produces.
          att[l * D + h * E + e] = acc;
        }
      }
    Matrix o = linear(att, T, D, dequant(wo, so, D), D, std::vector<double>(D, 0.0));
    Matrix h(T * D);
    for (size_t i = 0; i < h.size(); ++i) h[i] = x[i] + o[i];
    Matrix ln2 = layer_norm(h, T, D, g2, b2);
    Matrix f1 = linear(ln2, T, D, dequant(w1, s1, D), F, std::vector<double>(F, 0.0));
    // Exact gelu: 0.5 v erfc(-v / sqrt 2) equals 0.5 v (1 + erf(v / sqrt 2)), matching mode EXACT.
    for (double& v : f1) v = 0.5 * v * std::erfc(-v / std::sqrt(2.0));
    Matrix f2 = linear(f1, T, F, dequant(w2, s2, F), D, std::vector<double>(D, 0.0));
    Matrix y(T * D);
    for (size_t i = 0; i < y.size(); ++i) y[i] = h[i] + f2[i];
    return Tensors{y};
  };
  // Every intermediate is rounded to fp16 along the way: a few units of 2^-10 of the largest values.
  c.ulps = 8;
  c.absolute = 0.05;
  run_case(c);
}

// conv 3x3 -> batch_norm -> relu6 -> max_pool 2x2 -> upsample x2, concatenated with the relu6 output.
TEST(ModelPrograms, SmallConvNet) {
  // C input channels, K output channels, S by S spatial size; the body's literal shapes hard-code
  // 3, 8 and 12, so they must change with these.
  const int64_t C = 3, K = 8, S = 12;
  std::vector<double> w = exact_values(size_t(K * C * 9), 0.5, 20), bias = exact_values(size_t(K), 0.5, 21);
  std::vector<double> mean = exact_values(size_t(K), 0.5, 22), gamma = exact_values(size_t(K), 1.5, 23),
                      beta = exact_values(size_t(K), 1, 24), var;
  // Variances run from 0.25 up to 0.25 + 7/8 = 1.125, all positive and exact in fp16.
  for (int64_t k = 0; k < K; ++k) var.push_back(0.25 + double(k) / 8);
  std::string shape = "[" + std::to_string(K) + "]";
  HarnessCase c;
  c.op = "conv net";
  c.inputs = {tensor("x", "fp16", {1, C, S, S}, exact_values(size_t(C * S * S), 2, 25))};
  c.outputs = {tensor("y", "fp16", {1, 2 * K, S, S})};
  c.body =
      "        tensor<fp16, [8, 3, 3, 3]> w = const()[name = string(\"w\"), val = tensor<fp16, [8, 3, 3, 3]>([" + list(w) + "])];\n"
      "        tensor<fp16, [1, 8, 12, 12]> cv = conv(bias = tensor<fp16, " + shape + ">([" + list(bias) + "]), dilations = "
      "tensor<int32, [2]>([1, 1]), groups = int32(1), pad = tensor<int32, [4]>([1, 1, 1, 1]), pad_type = string(\"custom\"), "
      "strides = tensor<int32, [2]>([1, 1]), weight = w, x = x)[name = string(\"cv\")];\n"
      "        tensor<fp16, [1, 8, 12, 12]> bn = batch_norm(beta = tensor<fp16, " + shape + ">([" + list(beta) + "]), epsilon = "
      "fp16(0.001), gamma = tensor<fp16, " + shape + ">([" + list(gamma) + "]), mean = tensor<fp16, " + shape + ">([" +
      list(mean) + "]), variance = tensor<fp16, " + shape + ">([" + list(var) + "]), x = cv)[name = string(\"bn\")];\n"
      "        tensor<fp16, [1, 8, 12, 12]> r6 = relu6(x = bn)[name = string(\"r6\")];\n"
      "        tensor<fp16, [1, 8, 6, 6]> mp = max_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"), "
      "strides = tensor<int32, [2]>([2, 2]), x = r6)[name = string(\"mp\")];\n"
      "        tensor<fp16, [1, 8, 12, 12]> up = upsample_nearest_neighbor(scale_factor_height = int32(2), "
      "scale_factor_width = int32(2), x = mp)[name = string(\"up\")];\n"
      "        tensor<fp16, [1, 16, 12, 12]> y = concat(axis = int32(1), interleave = bool(false), values = (r6, up))"
      "[name = string(\"y\")];\n";
  c.reference = [=](const Tensors& in) {
    const Matrix& x = in[0];
    // The program declares epsilon as fp16(0.001), so the reference uses 0.001 after the same fp16
    // rounding.
    double eps = half_to_float(float_to_half(0.001f));
    Matrix r6(size_t(K * S * S));
    for (int64_t k = 0; k < K; ++k)
      for (int64_t i = 0; i < S; ++i)
        for (int64_t j = 0; j < S; ++j) {
          double acc = bias[size_t(k)];
          for (int64_t ci = 0; ci < C; ++ci)
            for (int64_t a = 0; a < 3; ++a)
              for (int64_t b = 0; b < 3; ++b) {
                // Pad 1 on each side: taps that fall outside the image are skipped, which is zero
                // padding. The weight index ((k*C + ci)*3 + a)*3 + b reads a [K, C, 3, 3] tensor.
                int64_t yi = i + a - 1, xj = j + b - 1;
                if (yi < 0 || yi >= S || xj < 0 || xj >= S) continue;
                acc += w[size_t(((k * C + ci) * 3 + a) * 3 + b)] * x[size_t((ci * S + yi) * S + xj)];
              }
          // The conv bias is already in acc before the per-channel batch norm, and relu6 clamps
          // the result to [0, 6].
          double bn = gamma[size_t(k)] * (acc - mean[size_t(k)]) / std::sqrt(var[size_t(k)] + eps) + beta[size_t(k)];
          r6[size_t((k * S + i) * S + j)] = std::min(std::max(bn, 0.0), 6.0);
        }
    // y starts as r6, the first K channels of the concat, and the loop appends the upsampled pool
    // as channels K to 2K - 1.
    Matrix y = r6;
    for (int64_t k = 0; k < K; ++k)
      for (int64_t i = 0; i < S; ++i)
        for (int64_t j = 0; j < S; ++j) {
          // Nearest-neighbour upsampling by 2 of a 2 x 2 stride-2 max pool makes output (i, j) the
          // max of the window whose top-left corner is (i/2*2, j/2*2); for i = 5 and j = 2 that is
          // rows 4-5 and columns 2-3. S is even, so every window lies inside the image.
          int64_t pi = i / 2 * 2, pj = j / 2 * 2;
          double m = -INFINITY;
          for (int64_t a = 0; a < 2; ++a)
            for (int64_t b = 0; b < 2; ++b) m = std::max(m, r6[size_t((k * S + pi + a) * S + pj + b)]);
          y.push_back(m);
        }
    return Tensors{y};
  };
  // The conv result and the normalisation are each rounded to fp16.
  c.ulps = 4;
  c.absolute = 0.02;
  run_case(c);
}

}  // namespace
}  // namespace vorn::neural_engine::test
