// Program files: single activations are described by the five patchable
// words, so a file re-targeted by the HWX backend's patch computes the new
// activation; corrupt files are refused with a message instead of crashing.
#include <cstring>
#include <functional>
#include <set>

#include "platform/engine/engine_test_util.h"
#include "platform/engine/single_op_texts.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine::test {
namespace {

// Copies sizeof(T) bytes starting at the offset through memcpy, so reads at unaligned file offsets
// such as 0x404C need no alignment; no bound is checked, so at + sizeof(T) must not exceed the
// size.
template <class T>
T get(const std::vector<uint8_t>& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}
// Overwrites bytes in place and never grows the vector, so the offset must already lie inside it.
template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// p[0] to p[3] are the 32-bit words at 0x4010, 0x4030, 0x404C and 0x405C; p[4] is the code length
// counted in 4-byte words.
struct Params {
  uint32_t p[5];
};
// p[4] comes from the 64-bit byte count at 0x208 divided by 4, so a count of 200 bytes gives 50
// words.
Params read_params(const std::vector<uint8_t>& f) {
  return {{get<uint32_t>(f, 0x4010), get<uint32_t>(f, 0x4030), get<uint32_t>(f, 0x404C), get<uint32_t>(f, 0x405C),
           uint32_t(get<uint64_t>(f, 0x208) / 4)}};
}

// The HWX backend's patch, step by step: write P's words into B (whose own
// words are F) and move the 16 KiB block when the code lengths differ.
std::vector<uint8_t> patch(std::vector<uint8_t> b, const Params& P, const Params& F) {
  // Files shorter than 16480 bytes or without the expected first word come back unchanged.
  if (b.size() < 16480 || get<uint32_t>(b, 0) != 0xBEEFFACE) return b;                                   // 1
  put(b, 0x4010, P.p[0]), put(b, 0x4030, P.p[1]), put(b, 0x404C, P.p[2]), put(b, 0x405C, P.p[3]);       // 2
  // Equal code lengths leave the block where it is, so only the four words change.
  if (P.p[4] == F.p[4]) return b;                                                                         // 3
  uint32_t old_len = 4 * F.p[4], new_len = 4 * P.p[4];                                                    // 4
  // The block starts at the code's end (0x4000 + length) rounded up to 64; the mask clears the low
  // six bits, so old_len = 200 gives 200 + 0x403F = 16647, rounded down to 16640 = 0x4100.
  uint64_t old_pos = (uint64_t(old_len) + 0x403F) & 0x1FFFFFFC0, new_pos = (uint64_t(new_len) + 0x403F) & 0x1FFFFFFC0;
  std::vector<uint8_t> saved;                                                                             // 5
  // The block is saved only when all 0x4000 bytes lie inside the file; otherwise saved stays empty
  // and the move in step 8 is skipped.
  if (old_pos + 0x4000 <= b.size()) saved.assign(b.begin() + long(old_pos), b.begin() + long(old_pos + 0x4000));
  // Zero-filled growth lets the block fit at its new position when the code gets longer.
  if (b.size() < new_pos + 0x4000) b.resize(new_pos + 0x4000, 0);                                         // 6
  // Shorter code leaves stale bytes between the new and old code ends; they are zeroed, clamped to
  // the file size.
  if (new_len < old_len)                                                                                  // 7
    std::fill(b.begin() + 0x4000 + new_len, b.begin() + long(std::min<uint64_t>(0x4000 + old_len, b.size())), 0);
  // saved is a separate copy, so even when the old and new ranges overlap, clearing the old range
  // first and then copying still leaves the whole block at new_pos.
  if (old_pos != new_pos && !saved.empty()) {                                                             // 8
    std::fill(b.begin() + long(old_pos), b.begin() + long(old_pos + 0x4000), 0);
    std::copy(saved.begin(), saved.end(), b.begin() + long(new_pos));
  }
  // The header records the byte length, the block's address (offset plus 0x30004000) and its
  // 32-bit file offset.
  put(b, 0x208, uint64_t(new_len)), put(b, 0x250, new_pos + 0x30004000), put(b, 0x260, uint32_t(new_pos));  // 9
  // Scans every 8-byte window ending at or before 0x4000 for the old address and rewrites it;
  // after a match the index skips 8 so the rewritten value is not read again.
  for (size_t i = 32; i <= 16376;) {                                                                      // 10
    if (get<uint64_t>(b, i) == old_pos + 0x30004000) {
      put(b, i, new_pos + 0x30004000);
      i += 8;
    } else {
      ++i;
    }
  }
  // The word count is also kept at 0xAE4, which the first test expects to equal p[4].
  put(b, 0xAE4, P.p[4]);                                                                                  // 11
  return b;
}

// Builds a program with input t0 and output t1 of the tensor type that activation(c, s) returns; b
// is the bool type of shape [1, c, 1, s] used for the ELU mask, and an unknown kind leaves the
// body empty.
std::string one_activation(int64_t c, int64_t s, const std::string& kind) {
  std::string t = activation(int(c), int(s)), b = "tensor<bool, [1, " + std::to_string(c) + ", 1, " + std::to_string(s) + "]>";
  std::string body;
  if (kind == "relu" || kind == "tanh" || kind == "sigmoid") {
    body = "        " + t + " t1 = " + kind + "(x=t0)[name=string(\"t1_" + kind + "\")];\n";
  } else if (kind == "leaky_relu") {
    body = "        fp16 t1_alpha = const()[name=string(\"t1_alpha\"), val=fp16(0.01)];\n"
           "        " + t + " t1 = leaky_relu(alpha=t1_alpha, x=t0)[name=string(\"t1_lrelu\")];\n";
  } else if (kind == "elu") {
    // ELU is written as select(x > 0, x, exp(x) - 1).
    body = "        fp16 t1_zero = const()[name=string(\"t1_zero\"), val=fp16(0.0)];\n"
           "        fp16 t1_one  = const()[name=string(\"t1_one\"),  val=fp16(1.0)];\n"
           "        " + b + " t1_mask = greater(x=t0, y=t1_zero)[name=string(\"t1_mask\")];\n"
           "        " + t + " t1_ex   = exp(x=t0)[name=string(\"t1_ex\")];\n"
           "        " + t + " t1_em1  = sub(x=t1_ex, y=t1_one)[name=string(\"t1_em1\")];\n"
           "        " + t + " t1 = select(cond=t1_mask, a=t0, b=t1_em1)[name=string(\"t1_elu\")];\n";
  } else if (kind == "hardswish") {
    // Hardswish is relu(x + 3) - relu(x + 3 - 6), which is clamp(x + 3, 0, 6), times 1/6, times x.
    body = "        fp16 t1_c3   = const()[name=string(\"t1_c3\"),   val=fp16(3.0)];\n"
           "        fp16 t1_c6   = const()[name=string(\"t1_c6\"),   val=fp16(6.0)];\n"
           "        fp16 t1_inv6 = const()[name=string(\"t1_inv6\"), val=fp16(0.16667)];\n"
           "        " + t + " t1_sh  = add(x=t0, y=t1_c3)[name=string(\"t1_sh\")];\n"
           "        " + t + " t1_r1  = relu(x=t1_sh)[name=string(\"t1_r1\")];\n"
           "        " + t + " t1_sh2 = add(x=t0, y=t1_c3)[name=string(\"t1_sh2\")];\n"
           "        " + t + " t1_d6  = sub(x=t1_sh2, y=t1_c6)[name=string(\"t1_d6\")];\n"
           "        " + t + " t1_r2  = relu(x=t1_d6)[name=string(\"t1_r2\")];\n"
           "        " + t + " t1_cl  = sub(x=t1_r1, y=t1_r2)[name=string(\"t1_cl\")];\n"
           "        " + t + " t1_sc  = mul(x=t1_cl, y=t1_inv6)[name=string(\"t1_sc\")];\n"
           "        " + t + " t1 = mul(x=t0, y=t1_sc)[name=string(\"t1_hsw\")];\n";
  }
  return program(t + " t0", body, "t1");
}

const char* const kKinds[] = {"relu", "tanh", "sigmoid", "leaky_relu", "elu", "hardswish"};

// A refused file fails the test with the loader's message and yields an empty vector; surfaces
// take two bytes per fp16 value, and the first `outputs` values are returned.
std::vector<uint16_t> evaluate_file(const std::vector<uint8_t>& file, const std::vector<uint16_t>& x, size_t outputs) {
  std::string error;
  auto program = load_program(file, &error);
  EXPECT_TRUE(program) << error;
  if (!program) return {};
  TestSurface in(x.size() * 2), out(outputs * 2);
  in.write(x);
  EXPECT_TRUE(program->evaluate({in.get()}, {out.get()}, &error)) << error;
  return out.read<uint16_t>(outputs);
}

TEST(ProgramFile, ActivationsKeepTheirFiveWordsAndDistinctCodeLengths) {
  std::set<uint32_t> lengths;
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    // 16x32 and 8x64 hold the same 512 elements in different shapes.
    auto a = compile_program(one_activation(16, 32, kind), {}).program_file;
    auto b = compile_program(one_activation(8, 64, kind), {}).program_file;
    ASSERT_GE(a.size(), 16480u);
    EXPECT_EQ(get<uint32_t>(a, 0), 0xBEEFFACEu);
    Params pa = read_params(a), pb = read_params(b);
    // The words do not depend on the shape, and the block sits right after the code.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pa.p[i], pb.p[i]) << i;
    // A code length of 50 words gives 200 bytes, which rounds up to 256, so the block lands at
    // 0x4100.
    uint64_t block = 0x4000 + (uint64_t(pa.p[4]) * 4 + 63) / 64 * 64;
    EXPECT_EQ(get<uint32_t>(a, 0x260), block);
    EXPECT_EQ(get<uint64_t>(a, 0x250), block + 0x30004000);
    EXPECT_EQ(get<uint32_t>(a, 0xAE4), pa.p[4]);
    // The scan covers the same range as patch's step 10, so in these files that step rewrites only
    // the field at 0x250.
    for (size_t i = 32; i + 8 <= 0x4000; ++i) {
      if (i != 0x250) {
        ASSERT_NE(get<uint64_t>(a, i), block + 0x30004000) << i;
      }
    }
    lengths.insert(pa.p[4]);
  }
  // Distinct lengths mean that patching into the relu file moves the block for every kind except
  // relu itself.
  EXPECT_EQ(lengths.size(), std::size(kKinds));
}

double activation_reference(const std::string& kind, double x) {
  if (kind == "relu") return std::max(x, 0.0);
  if (kind == "tanh") return std::tanh(x);
  if (kind == "sigmoid") return 1 / (1 + std::exp(-x));
  if (kind == "leaky_relu") return x >= 0 ? x : 0.01 * x;
  if (kind == "elu") return x > 0 ? x : std::expm1(x);
  // Hardswish reference: x * min(max(x + 3, 0), 6) / 6.
  return x * std::min(std::max(x + 3, 0.0), 6.0) / 6.0;  // hardswish
}

// Each activation's words patched into the RELU file of another shape's
// harvest computes that activation at the file's shape, and equals the file
// compiled for it directly.
TEST(ProgramFile, PatchedReluFileComputesEveryOtherActivation) {
  // The file's 24x48 shape differs from the 16x16 shape the words come from, so the words carry no
  // shape.
  const int64_t c = 24, s = 48;
  auto relu_file = compile_program(one_activation(c, s, "relu"), {}).program_file;
  Params relu_params = read_params(relu_file);
  auto x = random_half(size_t(c * s), 7, 21);
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Params target = read_params(compile_program(one_activation(16, 16, kind), {}).program_file);
    // F is the relu file's own words, which patch needs to locate the old code end and block.
    auto patched = patch(relu_file, target, relu_params);
    auto y = evaluate_file(patched, x, x.size());
    ASSERT_EQ(y.size(), x.size());
    auto direct = evaluate_file(compile_program(one_activation(c, s, kind), {}).program_file, x, x.size());
    EXPECT_EQ(y, direct);
    CompileOptions general;
    general.match_activations = false;
    auto unmatched = evaluate_file(compile_program(one_activation(c, s, kind), {}, general).program_file, x, x.size());
    // Besides the direct compile, the result must also equal a compile with match_activations
    // turned off.
    EXPECT_EQ(y, unmatched) << "the activation form must equal the general plan bit for bit";
    // Within a few fp16 roundings (the ELU pattern subtracts 1 from a rounded
    // exponential, so near zero its error is absolute).
    size_t bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      double want = activation_reference(kind, half_to_float(x[i]));
      // The allowed error is 1e-3 plus 0.4% of the reference, so a reference of 2 allows 0.009.
      if (std::fabs(half_to_float(y[i]) - want) > 1e-3 + 4e-3 * std::fabs(want)) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    // Patching back restores the relu file's behaviour.
    auto back = patch(patched, relu_params, read_params(patched));
    EXPECT_EQ(evaluate_file(back, x, x.size()), evaluate_file(relu_file, x, x.size()));
  }
}

// Each damage is applied to a fresh copy of both files; the error must contain the given text and
// begin with "program file".
TEST(ProgramFile, CorruptFilesAreRefusedWithAMessage) {
  std::vector<std::vector<uint8_t>> files = {
      compile_program(one_activation(16, 32, "tanh"), {}).program_file,
      compile_program(texts::gelu(16, 32), {}).program_file,
  };
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* message;
  };
  const std::vector<Damage> damages = {
      {"short", [](auto& f) { f.resize(16479); }, "fewer than the minimum"},
      {"magic", [](auto& f) { f[0] ^= 1; }, "0xBEEFFACE"},
      {"code length", [](auto& f) { put(f, 0x208, get<uint64_t>(f, 0x208) + 4); }, "code word count"},
      {"huge code length", [](auto& f) { put(f, 0x208, uint64_t(1) << 60); }, "code length"},
      {"block address", [](auto& f) { put(f, 0x250, get<uint64_t>(f, 0x250) + 64); }, "block position"},
      {"block byte", [](auto& f) { f[get<uint32_t>(f, 0x260) + 40] ^= 0x10; }, "block checksum"},
      {"code byte", [](auto& f) { f[0x4010] ^= 0x01; }, ""},
      {"truncated block", [](auto& f) { f.resize(get<uint32_t>(f, 0x260) + 100); }, "block lies outside"},
  };
  for (size_t k = 0; k < files.size(); ++k) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + " file " + std::to_string(k));
      auto f = files[k];
      d.apply(f);
      std::string error;
      EXPECT_EQ(load_program(f, &error), nullptr);
      EXPECT_NE(error.find(d.message), std::string::npos) << error;
      EXPECT_EQ(error.rfind("program file", 0), 0u) << error;
    }
  }
}

// A resealed activation block that records an enormous shape is refused,
// not trusted for the surface sizes.
TEST(ProgramFile, ActivationBlockWithAnOverflowingShapeIsRefused) {
  auto f = compile_program(one_activation(16, 32, "relu"), {}).program_file;
  size_t block = get<uint32_t>(f, 0x260);
  // The first entry starts 24 bytes into the block; each gets rank 5 and five dimensions of 2^31,
  // whose product (2^155) overflows any 64-bit size.
  size_t entry = block + 16 + 8, entry_bytes = 0;
  for (int k = 0; k < 2; ++k) {
    put(f, entry + 1, uint8_t(5));  // rank 5
    for (int d = 0; d < 5; ++d) put(f, entry + 4 + size_t(d) * 8, int64_t(1) << 31);
    // An entry holds 4 bytes, five 8-byte dimensions, a 4-byte length read from entry + 44 and
    // that many bytes, padded to 8; a length of 6 gives 54 bytes and a step of 56.
    entry_bytes = 4 + 5 * 8 + 4 + get<uint32_t>(f, entry + 44);
    entry += (entry_bytes + 7) / 8 * 8;
  }
  // The checksum at block + 8 is recomputed over everything after the block's first 16 bytes, so
  // only the shape check can refuse the file.
  put(f, block + 8, fnv1a64(f.data() + block + 16, 0x4000 - 16));
  std::string error;
  EXPECT_EQ(load_program(f, &error), nullptr);
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

// A damaged plan whose checksum was recomputed must still be refused or run
// within bounds: every byte of the code is flipped in turn, the file loaded,
// and whatever loads evaluated (run under AddressSanitizer).
TEST(ProgramFileBounds, ResealedDamagedPlansNeverReachOutOfBounds) {
  const int64_t c = 8, s = 16;
  auto file = compile_program(texts::gelu(c, s), {}).program_file;
  // The code's byte count is at 0x208; the pool's offset and size are at 0x10 and 0x18.
  uint64_t code = get<uint64_t>(file, 0x208);
  uint64_t pool = get<uint64_t>(file, 0x10), pool_size = get<uint64_t>(file, 0x18);
  auto x = random_half(size_t(c * s), 3, 5);
  size_t loaded = 0;
  for (size_t i = 0x4000; i < 0x4000 + code; ++i) {
    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
      auto f = file;
      f[i] ^= flip;
      // The checksum at 0x20 hashes the code and then continues over the pool, seeded with the
      // code's hash, so the damaged file passes the checksum.
      uint64_t sum = fnv1a64(f.data() + 0x4000, code);
      put(f, 0x20, fnv1a64(f.data() + pool, pool_size, sum));
      std::string error;
      auto program = load_program(f, &error);
      if (!program) {
        EXPECT_FALSE(error.empty());
        continue;
      }
      ++loaded;
      // Only plans with one input and one output are run, with surfaces sized by the loaded
      // program.
      if (program->input_count() != 1 || program->output_count() != 1) continue;
      TestSurface in(program->input_bytes(0)), out(program->output_bytes(0));
      program->evaluate({in.get()}, {out.get()}, &error);
    }
  }
  // At least one of the 2 * code flips must be refused by the loader's other checks.
  EXPECT_LT(loaded, size_t(code) * 2);
}

}  // namespace
}  // namespace vorn::neural_engine::test
