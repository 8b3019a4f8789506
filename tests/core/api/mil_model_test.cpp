// MIL programs as models through the C API: outputs of one statement with
// several results, the description of inputs and outputs, execution by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "libvorn.h"

namespace vorn::test {
namespace {

// x [1, 16, 1, 16] split into s_0 (4 channels) and s_1 (12), and the three
// largest of every row of x as v (fp16) with their positions i (int32).
std::string split_topk_program(const std::string& returns) {
  // The returns text goes verbatim into the "-> (...)" list, so each caller chooses which of the
  // four results s_0, s_1, v and i become outputs, and in what order; names must be separated by
  // ", " for split_names to read them back.
  return kHeader +
         "    func main<ios18>(tensor<fp16, [1, 16, 1, 16]> x) {\n"
         "        int32 ax = const()[name=string(\"ax\"), val=int32(1)];\n"
         "        tensor<int32, [2]> sizes = const()[name=string(\"sizes\"), val=tensor<int32, [2]>([4,12])];\n"
         "        tensor<fp16, [1, 4, 1, 16]> s_0, tensor<fp16, [1, 12, 1, 16]> s_1 = "
         "split(axis=ax, split_sizes=sizes, x=x)[name=string(\"sp\")];\n"
         "        int32 k = const()[name=string(\"k\"), val=int32(3)];\n"
         "        int32 last = const()[name=string(\"last\"), val=int32(3)];\n"
         "        (tensor<fp16, [1, 16, 1, 3]> v, tensor<int32, [1, 16, 1, 3]> i) = "
         "topk(x=x, k=k, axis=last)[name=string(\"tk\")];\n"
         "    } -> (" +
         returns + ");\n}\n";
}

// A raw byte image of a typed vector, so fp16 words and int32 positions can sit in one map and be
// compared with output buffers byte for byte.
struct Bytes {
  std::vector<uint8_t> data;
  template <class T>
  static Bytes of(const std::vector<T>& values) {
    Bytes b;
    b.data.resize(values.size() * sizeof(T));
    // Copies values.size() * sizeof(T) bytes, e.g. 48 int32 positions become 192 bytes.
    std::memcpy(b.data.data(), values.data(), b.data.size());
    return b;
  }
};

// The expected outputs of split_topk_program, by a plain loop over x.
std::map<std::string, Bytes> split_topk_reference(const std::vector<uint16_t>& x) {
  // x is laid out channel by channel, 16 values each, so the first 4 channels are the first 64
  // values (s_0, 128 bytes) and the other 12 channels are the remaining 192 values (s_1, 384
  // bytes).
  std::vector<uint16_t> s0(x.begin(), x.begin() + 4 * 16), s1(x.begin() + 4 * 16, x.end());
  std::vector<uint16_t> v;
  std::vector<int32_t> idx;
  for (int c = 0; c < 16; ++c) {
    std::vector<int32_t> order(16);
    for (int s = 0; s < 16; ++s) order[size_t(s)] = s;
    // Sorts the positions 0..15 of row c by descending value; the stable sort keeps the lower
    // position first on a tie, though distinct_input never produces ties.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return half_to_float(x[size_t(c * 16 + a)]) > half_to_float(x[size_t(c * 16 + b)]);
    });
    // The first three sorted positions give i, and the fp16 words at those positions give v
    // unchanged, without rounding through float.
    for (int j = 0; j < 3; ++j) {
      idx.push_back(order[size_t(j)]);
      v.push_back(x[size_t(c * 16 + order[size_t(j)])]);
    }
  }
  // The keys are the variable names in split_topk_program, so a name taken from a returns list
  // looks up its expected bytes directly.
  return {{"s_0", Bytes::of(s0)}, {"s_1", Bytes::of(s1)}, {"v", Bytes::of(v)}, {"i", Bytes::of(idx)}};
}

// 256 distinct integers in [-128, 127], exact in fp16: no ties in topk.
std::vector<uint16_t> distinct_input() {
  std::vector<uint16_t> x(256);
  // 37 is odd and so has no common factor with 256, which makes k*37 mod 256 a permutation of
  // 0..255; subtracting 128 yields each integer in [-128, 127] exactly once, e.g. k = 1 gives -91
  // and k = 7 gives 259 % 256 - 128 = -125.
  for (int k = 0; k < 256; ++k) x[size_t(k)] = float_to_half(float((k * 37) % 256 - 128));
  return x;
}

// Splits on the exact separator ", ", so "i, s_1, v, s_0" gives four names; after the last name
// start becomes size + 2 and the loop ends, and an empty list gives no names.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(", ", start);
    if (comma == std::string::npos) comma = list.size();
    names.push_back(list.substr(start, comma - start));
    start = comma + 2;
  }
  return names;
}

TEST(MilModel, ResultsOfOneStatementReachTheirOwnOutputsInAnyOrder) {
  const std::vector<uint16_t> x = distinct_input();
  const std::map<std::string, Bytes> want = split_topk_reference(x);
  // The lists cover each statement's two results in both orders, and two interleavings that mix
  // results of the split and the topk.
  for (const char* returns : {"s_0, s_1", "s_1, s_0", "v, i", "i, s_1, v, s_0", "s_1, i, s_0, v"}) {
    SCOPED_TRACE(returns);
    libvorn_mil_t* handle = libvorn_mil_compile(split_topk_program(returns).c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(handle, nullptr) << libvorn_last_error();
    const std::vector<std::string> names = split_names(returns);
    std::vector<std::vector<uint8_t>> got;
    // Each buffer is sized to its expected bytes (s_0 128, s_1 384, v 96, i 192) and filled with
    // 0xAB, so a buffer the engine leaves unwritten shows up as a mismatch.
    for (const std::string& name : names) got.emplace_back(want.at(name).data.size(), 0xAB);
    std::vector<void*> out_ptr;
    std::vector<size_t> out_len;
    for (auto& buffer : got) {
      out_ptr.push_back(buffer.data());
      out_len.push_back(buffer.size());
    }
    const void* in_ptr[] = {x.data()};
    // 256 fp16 values take 512 bytes.
    const size_t in_len[] = {x.size() * 2};
    ASSERT_EQ(libvorn_mil_execute(handle, in_ptr, in_len, 1, out_ptr.data(), out_len.data(), got.size()), LIBVORN_OK)
        << libvorn_last_error();
    // Buffer j must hold the j-th name of the returns list, which shows that positional outputs
    // follow the declared return order.
    for (size_t j = 0; j < names.size(); ++j) EXPECT_EQ(got[j], want.at(names[j]).data) << names[j];

    // By name, asked for in the opposite order.
    std::vector<std::vector<uint8_t>> by_name(names.size());
    std::vector<libvorn_named_output_t> outputs;
    // The condition j-- > 0 tests and then decrements, so the body sees size - 1 down to 0 without
    // unsigned wraparound; outputs are therefore listed in reverse, while by_name keeps the
    // returns order.
    for (size_t j = names.size(); j-- > 0;) {
      // A different fill from 0xAB, so leftovers from the positional run cannot pass for a written
      // buffer.
      by_name[j].assign(want.at(names[j]).data.size(), 0xCD);
      // The name pointers come from names, which stays unchanged until the named run ends.
      outputs.push_back({names[j].c_str(), by_name[j].data(), by_name[j].size()});
    }
    const libvorn_named_input_t input{"x", x.data(), x.size() * 2};
    ASSERT_EQ(libvorn_mil_execute_named(handle, &input, 1, outputs.data(), outputs.size()), LIBVORN_OK)
        << libvorn_last_error();
    for (size_t j = 0; j < names.size(); ++j) EXPECT_EQ(by_name[j], want.at(names[j]).data) << names[j];
    libvorn_mil_release(handle);
  }
}

// Parameters declared b before a, in both signature forms: run by position
// in the declared order and by name, the program computes b - a either way.
TEST(MilModel, ParametersBindInDeclaredOrderInBothSignatureForms) {
  // The same two parameters written as "type name" and as "name: type".
  const char* signatures[] = {"tensor<fp16, [1, 4, 1, 16]> b, tensor<fp16, [1, 4, 1, 16]> a",
                              "b: tensor<fp16, [1, 4, 1, 16]>, a: tensor<fp16, [1, 4, 1, 16]>"};
  // a is k % 7 (0 to 6) and b is 100 + k (100 to 163); every value and every difference is a small
  // integer that fp16 holds exactly, so exact equality is required, e.g. k = 10 gives 110 - 3 =
  // 107.
  std::vector<uint16_t> a(64), b(64), want(64);
  for (size_t k = 0; k < 64; ++k) {
    a[k] = float_to_half(float(k % 7));
    b[k] = float_to_half(float(100 + k));
    want[k] = float_to_half(float(100 + k) - float(k % 7));
  }
  for (const char* signature : signatures) {
    SCOPED_TRACE(signature);
    const std::string text = kHeader + "    func main<ios18>(" + signature +
                             ") {\n"
                             "        tensor<fp16, [1, 4, 1, 16]> d = sub(x=b, y=a)[name=string(\"d\")];\n"
                             "    } -> (d);\n}\n";
    libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(handle, nullptr) << libvorn_last_error();
    std::vector<uint16_t> got(64, 0);
    // Positional inputs follow the declared order, b first; binding them the other way round would
    // give a - b, which is negative.
    const void* in_ptr[] = {b.data(), a.data()};
    const size_t in_len[] = {128, 128};
    void* out_ptr[] = {got.data()};
    const size_t out_len[] = {128};
    ASSERT_EQ(libvorn_mil_execute(handle, in_ptr, in_len, 2, out_ptr, out_len, 1), LIBVORN_OK) << libvorn_last_error();
    EXPECT_EQ(got, want);

    // Cleared so the named run must write the result again.
    std::fill(got.begin(), got.end(), 0);
    // Given alphabetically, a before b, the opposite of the declaration.
    const libvorn_named_input_t inputs[] = {{"a", a.data(), 128}, {"b", b.data(), 128}};
    const libvorn_named_output_t output{"d", got.data(), 128};
    ASSERT_EQ(libvorn_mil_execute_named(handle, inputs, 2, &output, 1), LIBVORN_OK) << libvorn_last_error();
    EXPECT_EQ(got, want);
    libvorn_mil_release(handle);
  }
}

// The MIL spelling of an element type, the API's dtype code for it, and its width in bytes.
struct TypeCase {
  const char* word;
  int32_t code;
  uint64_t size;
};
const TypeCase kTypes[] = {
    {"fp16", LIBVORN_DTYPE_FP16, 2},   {"fp32", LIBVORN_DTYPE_FP32, 4},   {"int32", LIBVORN_DTYPE_INT32, 4},
    {"int16", LIBVORN_DTYPE_INT16, 2}, {"int8", LIBVORN_DTYPE_INT8, 1},   {"uint16", LIBVORN_DTYPE_UINT16, 2},
    {"uint8", LIBVORN_DTYPE_UINT8, 1}, {"bool", LIBVORN_DTYPE_BOOL, 1},
};

std::string dims_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t d = 0; d < dims.size(); ++d) text += (d ? ", " : "") + std::to_string(dims[d]);
  return text + "]";
}

// Checks name, dtype, rank and bytes, and requires every dims slot past the rank, up to
// LIBVORN_MAX_RANK, to be zero.
void expect_info(const libvorn_tensor_info_t& info, const char* name, int32_t dtype,
                 const std::vector<int64_t>& dims, uint64_t bytes) {
  EXPECT_STREQ(info.name, name);
  EXPECT_EQ(info.dtype, dtype);
  // A failing ASSERT inside this helper returns only from the helper, skipping the dims loop; the
  // test itself goes on.
  ASSERT_EQ(info.rank, int32_t(dims.size()));
  for (size_t d = 0; d < LIBVORN_MAX_RANK; ++d) EXPECT_EQ(info.dims[d], d < dims.size() ? dims[d] : 0);
  EXPECT_EQ(info.bytes, bytes);
}

// Inputs zeta (the type and rank under test), alpha and mid, declared out of
// alphabetical order; outputs returned in yet another order.
TEST(MilModel, DescribesEveryElementTypeAndRankInDeclaredOrder) {
  // Ranks 1 to 5 take prefixes of this list, e.g. rank 3 uses [2, 3, 1] and rank 5 holds 60
  // elements.
  const std::vector<int64_t> all_dims = {2, 3, 1, 2, 5};
  for (const TypeCase& type : kTypes) {
    for (size_t rank = 1; rank <= 5; ++rank) {
      SCOPED_TRACE(std::string(type.word) + " rank " + std::to_string(rank));
      const std::vector<int64_t> dims(all_dims.begin(), all_dims.begin() + long(rank));
      const std::string zeta = "tensor<" + std::string(type.word) + ", " + dims_text(dims) + ">";
      // mid is returned straight from the inputs, and the return order twice, same, mid differs
      // from the parameter order zeta, alpha, mid.
      const std::string text = kHeader + "    func main<ios18>(" + zeta +
                               " zeta, tensor<fp16, [1, 2, 1, 16]> alpha, tensor<int32, [3]> mid) {\n"
                               "        tensor<fp16, [1, 2, 1, 16]> twice = add(x=alpha, y=alpha)[name=string(\"t\")];\n"
                               "        " + zeta + " same = identity(x=zeta)[name=string(\"s\")];\n"
                               "    } -> (twice, same, mid);\n}\n";
      libvorn_mil_t* handle = libvorn_mil_compile(text.c_str(), nullptr, nullptr, nullptr, 0);
      ASSERT_NE(handle, nullptr) << libvorn_last_error();
      ASSERT_EQ(libvorn_mil_num_inputs(handle), 3);
      ASSERT_EQ(libvorn_mil_num_outputs(handle), 3);
      uint64_t zeta_bytes = type.size;
      // The element width times the product of dims, e.g. fp32 at rank 2 gives 4 * 2 * 3 = 24
      // bytes.
      for (int64_t d : dims) zeta_bytes *= uint64_t(d);
      libvorn_tensor_info_t info;
      ASSERT_EQ(libvorn_mil_input_info(handle, 0, &info), LIBVORN_OK);
      expect_info(info, "zeta", type.code, dims, zeta_bytes);
      ASSERT_EQ(libvorn_mil_input_info(handle, 1, &info), LIBVORN_OK);
      // alpha holds 1 * 2 * 1 * 16 = 32 fp16 values, 64 bytes; mid holds 3 int32 values, 12 bytes.
      expect_info(info, "alpha", LIBVORN_DTYPE_FP16, {1, 2, 1, 16}, 64);
      ASSERT_EQ(libvorn_mil_input_info(handle, 2, &info), LIBVORN_OK);
      expect_info(info, "mid", LIBVORN_DTYPE_INT32, {3}, 12);
      ASSERT_EQ(libvorn_mil_output_info(handle, 0, &info), LIBVORN_OK);
      expect_info(info, "twice", LIBVORN_DTYPE_FP16, {1, 2, 1, 16}, 64);
      ASSERT_EQ(libvorn_mil_output_info(handle, 1, &info), LIBVORN_OK);
      expect_info(info, "same", type.code, dims, zeta_bytes);
      ASSERT_EQ(libvorn_mil_output_info(handle, 2, &info), LIBVORN_OK);
      expect_info(info, "mid", LIBVORN_DTYPE_INT32, {3}, 12);
      // Index 3 is one past the three outputs.
      EXPECT_EQ(libvorn_mil_output_info(handle, 3, &info), LIBVORN_ERR_INVALID);

      // Run by name with the inputs given alphabetically: each reaches its own parameter.
      // Distinct bytes for integers, 0 and 1 for bool, and for floats bytes of
      // 0x3C, a finite value in either width (a NaN need not keep its bits).
      std::vector<uint8_t> zeta_in(zeta_bytes, 0x3C);
      const bool floating = type.code == LIBVORN_DTYPE_FP16 || type.code == LIBVORN_DTYPE_FP32;
      // For fp16 and fp32 the condition is false from the start, so the 0x3C fill stays.
      for (size_t k = 0; k < zeta_in.size() && !floating; ++k) {
        // bool bytes alternate 0 and 1; other types count k % 61, which wraps to 0 at k = 61.
        zeta_in[k] = type.code == LIBVORN_DTYPE_BOOL ? uint8_t(k % 2) : uint8_t(k % 61);
      }
      const std::vector<uint16_t> alpha = random_half(32, -4, 4, 7);
      // A negative value, zero and 1 << 30 (1073741824), so sign and high bits must survive the
      // pass from input to output.
      const int32_t mid[3] = {-5, 0, 1 << 30};
      // Listed alphabetically, alpha, mid, zeta, while the declared order is zeta, alpha, mid.
      const libvorn_named_input_t inputs[] = {
          {"alpha", alpha.data(), 64}, {"mid", mid, sizeof mid}, {"zeta", zeta_in.data(), zeta_in.size()}};
      std::vector<uint8_t> same(zeta_bytes, 0xEE);
      std::vector<uint16_t> twice(32);
      int32_t mid_out[3] = {};
      // Outputs too are listed alphabetically, unlike the return order twice, same, mid.
      const libvorn_named_output_t outputs[] = {
          {"mid", mid_out, sizeof mid_out}, {"same", same.data(), same.size()}, {"twice", twice.data(), 64}};
      ASSERT_EQ(libvorn_mil_execute_named(handle, inputs, 3, outputs, 3), LIBVORN_OK) << libvorn_last_error();
      EXPECT_EQ(same, zeta_in);
      EXPECT_EQ(std::vector<int32_t>(mid_out, mid_out + 3), std::vector<int32_t>(mid, mid + 3));
      std::vector<double> want(32);
      // Doubling a finite fp16 value only raises its exponent, so barring overflow the expected
      // double is itself an fp16 value.
      for (size_t k = 0; k < 32; ++k) want[k] = 2.0 * half_to_float(alpha[k]);
      EXPECT_TRUE(close_to(twice, want, 0, 0));
      libvorn_mil_release(handle);
    }
  }
}

TEST(MilModel, NamedExecutionRefusesWhatDoesNotMatchTheProgram) {
  // Only s_1 (384 bytes) and i (192 bytes) are outputs; s_0 and v are computed but not returned.
  libvorn_mil_t* handle = libvorn_mil_compile(split_topk_program("s_1, i").c_str(), nullptr, nullptr, nullptr, 0);
  ASSERT_NE(handle, nullptr) << libvorn_last_error();
  std::vector<uint16_t> x = distinct_input();
  std::vector<uint8_t> s1(384), i(192);
  const libvorn_named_input_t good_in{"x", x.data(), 512};
  const libvorn_named_output_t good_s1{"s_1", s1.data(), 384};
  struct Case {
    const char* what;
    std::vector<libvorn_named_input_t> inputs;
    std::vector<libvorn_named_output_t> outputs;
    const char* message;
  };
  // Each case breaks one rule and borrows good_in or good_s1 for everything else, so only that
  // fault can cause the refusal; s_0 exists in the program but is not an output, and 128 bytes is
  // s_0's size, not s_1's.
  const std::vector<Case> cases = {
      {"unknown input", {good_in, {"y", x.data(), 512}}, {good_s1}, "no input named 'y'"},
      {"input twice", {good_in, good_in}, {good_s1}, "input 'x' is given twice"},
      {"missing input", {}, {good_s1}, "input 'x' is missing"},
      {"short input", {{"x", x.data(), 510}}, {good_s1}, "input 'x' has 510 bytes, the tensor takes 512"},
      {"null input name", {{nullptr, x.data(), 512}}, {good_s1}, "input 0 has no name"},
      {"unknown output", {good_in}, {{"s_0", s1.data(), 128}}, "no output named 's_0'"},
      {"output twice", {good_in}, {good_s1, good_s1}, "output 's_1' is given twice"},
      {"output size of the other result", {good_in}, {{"s_1", s1.data(), 128}},
       "output 's_1' has 128 bytes, the tensor takes 384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(libvorn_mil_execute_named(handle, c.inputs.data(), c.inputs.size(), c.outputs.data(), c.outputs.size()),
              LIBVORN_ERR_INVALID);
    // The error text must contain the case's message.
    EXPECT_NE(std::string(libvorn_last_error()).find(c.message), std::string::npos) << libvorn_last_error();
  }
  EXPECT_EQ(libvorn_mil_execute_named(nullptr, &good_in, 1, &good_s1, 1), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_mil_num_inputs(nullptr), LIBVORN_ERR_INVALID);
  libvorn_tensor_info_t info;
  // info is declared above only so that the null-handle call on the next line has a valid target.
  EXPECT_EQ(libvorn_mil_input_info(handle, 0, nullptr), LIBVORN_ERR_INVALID);
  EXPECT_EQ(libvorn_mil_input_info(nullptr, 0, &info), LIBVORN_ERR_INVALID);

  // Outputs not asked for are computed and dropped.
  ASSERT_EQ(libvorn_mil_execute_named(handle, &good_in, 1, nullptr, 0), LIBVORN_OK) << libvorn_last_error();
  // Only i is requested; s_1 is computed and dropped.
  const libvorn_named_output_t only_i{"i", i.data(), i.size()};
  ASSERT_EQ(libvorn_mil_execute_named(handle, &good_in, 1, &only_i, 1), LIBVORN_OK) << libvorn_last_error();
  // i must still match the reference positions when s_1 is not requested.
  EXPECT_EQ(i, split_topk_reference(x).at("i").data);
  libvorn_mil_release(handle);
}

}  // namespace
}  // namespace vorn::test
