// Compressed and narrow weights end to end: each constexpr form folded into
// the constant it stands for, packed sub-byte blobs, narrow integer tensors,
// and matmul / linear with an integer constant operand.
#include "platform/engine/op_harness.h"

namespace vorn::neural_engine::test {
namespace {

// One blob of a weight file with its type code, packed data and padding bits.
std::vector<uint8_t> typed_blob(uint32_t code, const std::vector<uint8_t>& packed, uint64_t padding = 0) {
  // Builds the file blob_file makes for the packed bytes with the given type code, then writes the
  // padding count into the eight bytes at offset 88, in host byte order because memcpy copies the
  // uint64 as it sits in memory.
  BlobSpec layout;
  layout.dtype_code = code;
  std::vector<uint8_t> file = blob_file(packed, layout);
  std::memcpy(&file[88], &padding, 8);
  return file;
}

// LSB-first bit stream of `bits`-wide elements.
std::vector<uint8_t> pack(const std::vector<int>& values, int bits) {
  // One byte per started group of eight bits: three int4 values are 12 bits, so (12 + 7) / 8 gives
  // 2 bytes; five uint3 values are 15 bits, also 2.
  std::vector<uint8_t> out((values.size() * size_t(bits) + 7) / 8, 0);
  // Bit b of value i goes to stream bit i * bits + b, in byte index / 8 at position index % 8.
  // Only the low `bits` bits are read, so -1 and -1 & 15 pack alike; with 4 bits, 7 as the second
  // value fills bits 4 to 7 of byte 0 beside 8 in the low nibble, giving 0x78.
  for (size_t i = 0; i < values.size(); ++i)
    for (int b = 0; b < bits; ++b)
      if ((unsigned(values[i]) >> b) & 1) out[(i * size_t(bits) + size_t(b)) / 8] |= uint8_t(1u << ((i * size_t(bits) + size_t(b)) % 8));
  return out;
}

// A MIL BLOBFILE reference to a file under @model_path/weights, always at offset 64 for the blobs
// these tests resolve.
std::string blob_ref(const std::string& type, const std::string& file) {
  return type + "(BLOBFILE(path = string(\"@model_path/weights/" + file + "\"), offset = uint64(64)))";
}

// y = x + w for the folded weight w of `shape`, compared with `want` exactly
// representable in fp16.
HarnessCase folded(const std::string& op, const std::string& statements, const std::vector<int64_t>& shape,
                   std::vector<double> want, WeightResolver weights = {}) {
  // The input is all zeros, so the add leaves the folded w as it is, and the reference returns
  // `want` whatever inputs it is given.
  HarnessCase c;
  c.op = op;
  c.inputs = {tensor("x", "fp16", shape, std::vector<double>(want.size(), 0.0))};
  c.outputs = {tensor("y", "fp16", shape)};
  // `statements` must define w with this fp16 shape, because the appended add reads it by that
  // name.
  c.body = statements + "        " + tensor_type("fp16", shape) + " y = add(x = x, y = w)[name = string(\"y\")];\n";
  c.reference = [want](const Tensors&) { return Tensors{want}; };
  // Zero ulps: the folded constant has to come out with exactly the values in `want`.
  c.ulps = 0;
  c.weights = std::move(weights);
  return c;
}

// Data [[1, 2, 3, 4], [5, 6, 7, 8]] over scale [1, 2] gives blocks of 2 x 2; each value is (data -
// offset) * scale, so the left block gives (1 - 1) * 0.5 = 0, 0.5, 2, 2.5 and the right one 3 * 2
// = 6, 8, 14, 16.
TEST(CompressedWeights, BlockwiseShiftScale) {
  // Blocks of 2 x 2: scale [[0.5, 2]], offset [[1, 0]].
  run_case(folded("constexpr_blockwise_shift_scale",
                  "        tensor<fp16, [2, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([1, 2, "
                  "3, 4, 5, 6, 7, 8]), offset = tensor<int8, [1, 2]>([1, 0]), scale = tensor<fp16, [1, 2]>([0.5, 2]))"
                  "[name = string(\"w\")];\n",
                  {2, 4}, {0, 0.5, 6, 8, 2, 2.5, 14, 16}));
  // int4 data from a packed blob: [-8, 7, -1] is 0x78 0x0F with 4 padding bits.
  EXPECT_EQ(pack({-8 & 15, 7, -1 & 15}, 4), (std::vector<uint8_t>{0x78, 0x0F}));
  // Three int4 values hold 12 data bits in 16, hence 4 padding bits in the blob; times the scale
  // 0.25, -8, 7 and -1 give -2, 1.75 and -0.25.
  run_case(folded("constexpr_blockwise_shift_scale",
                  "        tensor<int4, [3]> d = const()[name = string(\"d\"), val = " + blob_ref("tensor<int4, [3]>", "d.bin") +
                      "];\n        tensor<fp16, [3]> w = constexpr_blockwise_shift_scale(data = d, scale = "
                      "tensor<fp16, [1]>([0.25]))[name = string(\"w\")];\n",
                  {3}, {-2, 1.75, -0.25}, resolver({{"d.bin", typed_blob(8, {0x78, 0x0F}, 4)}})));
}

TEST(CompressedWeights, AffineDequantizeInAttributeForm) {
  // Read as signed bytes these six form the rows [-128, 127, 0] and [16, -16, 1].
  std::vector<uint8_t> q = {0x80, 0x7F, 0x00, 0x10, 0xF0, 0x01};  // int8 [-128, 127, 0, 16, -16, 1]
  // Axis 0 gives each row its own scale and zero point: row 0 is (q - 0) * 0.5, so -64, 63.5, 0;
  // row 1 is (q - 16) * 0.25, so 0, -8, -3.75.
  run_case(folded("constexpr_affine_dequantize",
                  "        tensor<fp16, [2, 3]> w = constexpr_affine_dequantize()[axis = int32(0), name = "
                  "string(\"w\"), quantized_data = " + blob_ref("tensor<int8, [2, 3]>", "q.bin") +
                      ", scale = tensor<fp16, [2]>([0.5, 0.25]), zero_point = tensor<int8, [2]>([0, 16])];\n",
                  {2, 3}, {-64, 63.5, 0, 0, -8, -3.75}, resolver({{"q.bin", typed_blob(4, q)}})));
}

TEST(CompressedWeights, LookUpTables) {
  // Tables [1, 5, 9, 13] for rows 0-2 and [2, 10, 18, 26] for rows 3-5, uint2 indices from a blob.
  std::vector<int> idx = {2, 3, 3, 0, 1, 0, 3, 0, 2, 1, 0, 3};
  // The lut of shape [2, 1, 4, 1] splits the six rows into two groups of three, each with a table
  // of four; row 3's indices 3 and 0 pick 26 and 2 from the second table, row 0's 2 and 3 pick 9
  // and 13 from the first.
  run_case(folded("constexpr_lut_to_dense",
                  "        tensor<uint2, [6, 2]> i = const()[name = string(\"i\"), val = " +
                      blob_ref("tensor<uint2, [6, 2]>", "i.bin") +
                      "];\n        tensor<fp16, [6, 2]> w = constexpr_lut_to_dense(indices = i, lut = tensor<fp16, "
                      "[2, 1, 4, 1]>([1, 5, 9, 13, 2, 10, 18, 26]))[name = string(\"w\")];\n",
                  {6, 2}, {9, 13, 13, 1, 5, 1, 26, 2, 18, 10, 2, 26}, resolver({{"i.bin", typed_blob(10, pack(idx, 2))}})));
  // uint3 indices [1, 2, 3, 4, 5] pack to 0xD1 0x58 with one padding bit; vectors of 2 along axis 0.
  EXPECT_EQ(pack({1, 2, 3, 4, 5}, 3), (std::vector<uint8_t>{0xD1, 0x58}));
  // With vector_axis 0 each of the eight lut entries is a pair, entry k being (k, k + 0.5), so
  // five indices expand to ten values; the 15 data bits leave one bit of padding in two bytes.
  run_case(folded("constexpr_lut_to_dense",
                  "        tensor<uint3, [5]> i = const()[name = string(\"i\"), val = " + blob_ref("tensor<uint3, [5]>", "i.bin") +
                      "];\n        tensor<fp16, [10]> w = constexpr_lut_to_dense(indices = i, lut = tensor<fp16, [1, 8, "
                      "2]>([0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5]), vector_axis = int32(0))"
                      "[name = string(\"w\")];\n",
                  {10}, {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5}, resolver({{"i.bin", typed_blob(12, {0xD1, 0x58}, 1)}})));
}

// The nonzero values fill the set positions in row-major order. In the blockwise form the [2, 1]
// scale applies per row: row 0 holds positions 1 and 2, giving 2 * 0.5 = 1 and 4 * 0.5 = 2; row 1
// holds 4 and 7, giving 6 * -1 = -6 and 8 * -1 = -8.
TEST(CompressedWeights, SparseForms) {
  // Mask 0b1001'0110 over 8 elements: positions 1, 2, 4, 7.
  run_case(folded("constexpr_sparse_to_dense",
                  "        tensor<uint1, [2, 4]> m = const()[name = string(\"m\"), val = " + blob_ref("tensor<uint1, [2, 4]>", "m.bin") +
                      "];\n        tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = "
                      "tensor<fp16, [4]>([1, 2, 3, 4]))[name = string(\"w\")];\n",
                  {2, 4}, {0, 1, 2, 0, 3, 0, 0, 4}, resolver({{"m.bin", typed_blob(9, {0x96})}})));
  // The two-result forms feed the dense one.
  run_case(folded("constexpr_sparse_blockwise_shift_scale",
                  "        tensor<uint1, [2, 4]> m = const()[name = string(\"m\"), val = " + blob_ref("tensor<uint1, [2, 4]>", "m.bin") +
                      "];\n        tensor<uint1, [2, 4]> sm, tensor<fp16, [4]> sd = constexpr_sparse_blockwise_shift_scale("
                      "data_mask = m, nonzero_data = tensor<int8, [4]>([2, 4, 6, 8]), scale = tensor<fp16, [2, 1]>([0.5, "
                      "-1]))[name = string(\"s\")];\n        tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(mask = sm, "
                      "nonzero_data = sd)[name = string(\"w\")];\n",
                  {2, 4}, {0, 1, 2, 0, -6, 0, 0, -8}, resolver({{"m.bin", typed_blob(9, {0x96})}})));
  // Index bits 1, 0, 0, 1 look up 7, -3, -3, 7 in the table [-3, 7] and land at mask positions 1,
  // 2, 4 and 7.
  run_case(folded("constexpr_lut_to_sparse",
                  "        tensor<uint1, [2, 4]> m = const()[name = string(\"m\"), val = " + blob_ref("tensor<uint1, [2, 4]>", "m.bin") +
                      "];\n        tensor<uint1, [2, 4]> lm, tensor<fp16, [4]> ld = constexpr_lut_to_sparse(indices_mask = m, "
                      "indices_nonzero_data = tensor<uint1, [4]>([1, 0, 0, 1]), lut = tensor<fp16, [1, 1, 2, 1]>([-3, 7]))"
                      "[name = string(\"l\")];\n        tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(mask = lm, "
                      "nonzero_data = ld)[name = string(\"w\")];\n",
                  {2, 4}, {0, 7, -3, 0, -3, 0, 0, 7}, resolver({{"m.bin", typed_blob(9, {0x96})}})));
}

TEST(CompressedWeights, CastAndNarrowTensors) {
  HarnessCase c;
  c.op = "constexpr_cast";
  c.inputs = {tensor("x", "fp32", {3}, {0, 0, 0})};
  c.outputs = {tensor("y", "fp32", {3})};
  c.body = "        tensor<fp32, [3]> w = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, "
           "[3]>([0.1, -2, 65504]))[name = string(\"w\")];\n"
           "        tensor<fp32, [3]> y = add(x = x, y = w)[name = string(\"y\")];\n";
  // The source constant is fp16, so 0.1 reaches fp32 already rounded to fp16; -2 and 65504 are
  // exact in both types.
  c.reference = [](const Tensors&) {
    return Tensors{{double(half_to_float(float_to_half(0.1f))), -2, 65504}};
  };
  c.ulps = 0;
  run_case(c);

  // uint8 and int16 inputs cast to fp16 and back (wrapping as a cast does); int8 gathered.
  HarnessCase n;
  n.op = "cast";
  n.label = "narrow integers";
  // Every uint8 value is exact in fp16, so fa matches a exactly; b covers both ends of the int16
  // range.
  n.inputs = {tensor("a", "uint8", {4}, {0, 1, 200, 255}), tensor("b", "int16", {4}, {-32768, -1, 300, 32767})};
  n.outputs = {tensor("fa", "fp16", {4}), tensor("bb", "int8", {4}), tensor("g", "uint8", {2})};
  n.body = "        tensor<fp16, [4]> fa = cast(dtype = string(\"fp16\"), x = a)[name = string(\"fa\")];\n"
           "        tensor<int8, [4]> bb = cast(dtype = string(\"int8\"), x = b)[name = string(\"bb\")];\n"
           "        tensor<uint8, [2]> g = gather(indices = tensor<int8, [2]>([3, -2]), x = a)[name = string(\"g\")];\n";
  // The int8 cast keeps the low byte: -32768 is 0x8000, giving 0; 300 - 256 = 44; 32767 ends in
  // 0xFF, giving -1. gather counts -2 from the end, so its indices 3 and -2 read a[3] = 255 and
  // a[2] = 200.
  n.reference = [](const Tensors&) { return Tensors{{0, 1, 200, 255}, {0, -1, 44, -1}, {255, 200}}; };
  run_case(n);
}

// matmul and linear with an int8 constant beside an fp16 activation.
TEST(CompressedWeights, IntegerConstantOperands) {
  std::vector<double> w;
  // (i * 37) % 255 lies in 0 to 254, so the weights span -127 to 127; i = 1 gives -90.
  for (int i = 0; i < 6 * 5; ++i) w.push_back((i * 37) % 255 - 127);
  std::string literal;
  for (double v : w) literal += (literal.empty() ? "" : ", ") + std::to_string(int(v));
  for (const char* op : {"matmul", "linear"}) {
    HarnessCase c;
    c.op = op;
    c.label = "int8 constant";
    c.inputs = {tensor("x", "fp16", {3, 5}, {}, 1)};
    c.outputs = {tensor("y", "fp16", {3, 6})};
    // Both forms take the weight as [out, in] = [6, 5]: matmul through transpose_y, linear by its
    // weight layout, so both must match one reference.
    std::string call = std::string(op) == "matmul"
                           ? "matmul(transpose_y = bool(true), x = x, y = tensor<int8, [6, 5]>([" + literal + "]))"
                           : "linear(weight = tensor<int8, [6, 5]>([" + literal + "]), x = x)";
    c.body = "        tensor<fp16, [3, 6]> y = " + call + "[name = string(\"y\")];\n";
    // y[r][o] is the dot product of input row r with weight row o, summed in double.
    c.reference = [w](const Tensors& in) {
      std::vector<double> y;
      for (int r = 0; r < 3; ++r)
        for (int o = 0; o < 6; ++o) {
          double acc = 0;
          for (int k = 0; k < 5; ++k) acc += in[0][size_t(r * 5 + k)] * w[size_t(o * 5 + k)];
          y.push_back(acc);
        }
      return Tensors{y};
    };
    c.ulps = 2;
    c.absolute = 0.25;  // products up to 127 summed in fp16 accumulation order
    run_case(c);
  }
}

// Each malformed statement must fail with its exact location and message; the last check asks only
// that compiling fail.
TEST(CompressedWeights, BadFormsAreLocated) {
  auto error = [](const std::string& statement) {
    return compile_error(program("tensor<fp16, [2, 4]> x", "        " + statement + "\n", "x"));
  };
  // A [1, 3] scale cannot split the 4 columns evenly, since 4 is not a multiple of 3.
  EXPECT_EQ(error("tensor<fp16, [2, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([1, 2, 3, 4, "
                  "5, 6, 7, 8]), scale = tensor<fp16, [1, 3]>([1, 2, 3]))[name = string(\"w\")];"),
            "model.mil:5:129: constexpr_blockwise_shift_scale 'scale': has shape [1, 3], which does not divide the "
            "data's [2, 4] into blocks");
  // Axis 1 has 4 indices, but the scale holds 3 values.
  EXPECT_EQ(error("tensor<fp16, [2, 4]> w = constexpr_affine_dequantize()[axis = int32(1), name = string(\"w\"), "
                  "quantized_data = tensor<int8, [2, 4]>([1, 2, 3, 4, 5, 6, 7, 8]), scale = tensor<fp16, [3]>([1, 2, "
                  "3]), zero_point = int8(0)];"),
            "model.mil:5:174: constexpr_affine_dequantize 'scale': must be a scalar or hold one value per index of "
            "axis 1 (4), not tensor<fp16, [3]>");
  // The mask sets only its first and last bits, 2 in all, but nonzero_data holds 3 values.
  EXPECT_EQ(error("tensor<fp16, [2, 4]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 4]>([1, 0, 0, 0, 0, 0, "
                  "0, 1]), nonzero_data = tensor<fp16, [3]>([1, 2, 3]))[name = string(\"w\")];"),
            "model.mil:5:131: constexpr_sparse_to_dense 'nonzero_data': holds 3 values, the mask sets 2");
  // A compressed weight is a constant, never a result a function returns in a packed type.
  EXPECT_NE(compile_error(program("tensor<fp16, [2]> x",
                                  "        tensor<uint1, [2]> m = const()[name = string(\"m\"), val = tensor<uint1, "
                                  "[2]>([1, 0])];\n",
                                  "m")),
            "");
}

}  // namespace
}  // namespace vorn::neural_engine::test
