// Decoding a program file. Everything read is checked before use: the frame
// (sizes, block position and its two address fields), checksums, counts,
// tensor records against their memory regions, op codes and tensor ids.
#include <algorithm>
#include <limits>

#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/program_file/byte_io.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine {
namespace {

[[noreturn]] void fail(const std::string& message) { throw ProgramFileError("program file: " + message); }

constexpr int64_t kLargestElementCount = int64_t(1) << 40;

// Reads one step record (kind, op, operands, output, integer and float parameters, then its
// chain), recursing once for a chain's members.
PlanStep get_step(ByteReader& r, int depth) {
  PlanStep s;
  uint8_t kind = r.get<uint8_t>();
  if (kind > uint8_t(StepKind::chain)) r.fail("has an unknown step kind");
  s.kind = StepKind(kind);
  uint16_t op = r.get<uint16_t>();
  if (op >= uint16_t(MilOp::count)) r.fail("has unknown operation code " + std::to_string(op));
  s.op = MilOp(op);
  uint32_t n = r.get_count(4, "operand");
  for (uint32_t i = 0; i < n; ++i) s.inputs.push_back(r.get<uint32_t>());
  s.output = r.get<uint32_t>();
  n = r.get_count(8, "parameter");
  for (uint32_t i = 0; i < n; ++i) s.ints.push_back(r.get<int64_t>());
  n = r.get_count(4, "parameter");
  for (uint32_t i = 0; i < n; ++i) s.floats.push_back(r.get<float>());
  // A step record takes at least 23 bytes (1 + 2 + 4 + 4 + 4 + 4 + 4), so the 16-byte floor still
  // bounds a corrupt count.
  n = r.get_count(16, "chain");
  // Only a top-level chain step may hold members, and it must hold some, so chains never nest and
  // the recursion stops at depth 1.
  if (n && (depth > 0 || s.kind != StepKind::chain)) r.fail("nests a chain where none belongs");
  if (!n && s.kind == StepKind::chain) r.fail("has an empty chain");
  for (uint32_t i = 0; i < n; ++i) s.chain.push_back(get_step(r, depth + 1));
  return s;
}

void check_ids(const Plan& plan, const PlanStep& s) {
  for (uint32_t t : s.inputs)
    if (t != kNoTensor && t >= plan.tensors.size()) fail("step operand " + std::to_string(t) + " out of range");
  if (s.kind == StepKind::kernel && s.output >= plan.tensors.size()) fail("step result out of range");
  for (const PlanStep& c : s.chain) check_ids(plan, c);
}

// Checks each tensor's shape and its place in its region or its slot, then that the arena does not
// exceed what its values need and that every slot is bound once.
void check_tensors(const Plan& plan) {
  std::vector<int> input_seen(plan.inputs.size(), 0), output_seen(plan.outputs.size(), 0);
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    const PlanTensor& t = plan.tensors[i];
    int64_t count = 1;
    for (int64_t d : t.shape) {
      // Guards before multiplying: for shape {2^20, 2^21}, 2^20 > 2^40 / 2^21 fails; an axis of 0
      // skips the division and leaves count at 0.
      if (d < 0 || (d && count > kLargestElementCount / d)) fail("tensor '" + t.name + "' has a bad shape");
      count *= d;
    }
    uint64_t bytes = t.byte_size();
    auto within = [&](uint64_t region, const char* what) {
      // The offset is compared first, so region - offset cannot wrap; offset 100 with 40 bytes
      // fits a 140-byte region but not a 139-byte one.
      if (t.offset > region || bytes > region - t.offset)
        fail("tensor '" + t.name + "' lies outside the " + what);
    };
    switch (t.storage) {
      case Storage::arena: within(plan.arena_bytes, "arena"); break;
      case Storage::constant: within(plan.constants.size(), "constant pool"); break;
      case Storage::input:
        // Only tensor plan.inputs[slot] can pass this, so each count ends at 0 or 1; a 0 means the
        // listed parameter tensor has some other storage.
        if (t.slot >= plan.inputs.size() || plan.inputs[t.slot] != i) fail("input slot of '" + t.name + "'");
        ++input_seen[t.slot];
        break;
      case Storage::output:
        if (t.slot >= plan.outputs.size() || plan.outputs[t.slot] != i) fail("output slot of '" + t.name + "'");
        ++output_seen[t.slot];
        break;
      case Storage::tile: break;
    }
  }
  // The compiler never asks for more arena than all arena values side by side.
  uint64_t footprints = 0;
  // A zero-byte value still counts as 64 bytes, and two 20-byte values count as 128, so an arena
  // of 129 bytes fails below.
  for (const PlanTensor& t : plan.tensors) {
    if (t.storage != Storage::arena) continue;
    // Each is below 2^44 bytes; the sum of many could still wrap.
    if (__builtin_add_overflow(footprints, round_up_to_64(std::max<uint64_t>(t.byte_size(), 1)), &footprints))
      fail("its arena values add up to more than 2^64 bytes");
  }
  if (plan.arena_bytes > footprints) fail("asks for more arena than its values need");
  for (int seen : input_seen)
    if (seen != 1) fail("an input slot is not bound to exactly one tensor");
  for (int seen : output_seen)
    if (seen != 1) fail("an output slot is not bound to exactly one tensor");
}

Plan read_plan(const std::vector<uint8_t>& bytes, uint64_t code_length, uint64_t block) {
  uint64_t pool = peek<uint64_t>(bytes, 0x10), pool_size = peek<uint64_t>(bytes, 0x18);
  // The pool must start right after the block; its offset is compared with the file size before
  // bytes.size() - pool is formed.
  if (pool != block + kBlockBytes || pool > bytes.size() || pool_size > bytes.size() - pool)
    fail("constant pool lies outside the file");
  // One checksum chains the code and then the pool, seeding the second pass with the first hash,
  // so corruption in either one makes it fail.
  uint64_t sum = fnv1a64(bytes.data() + kCodeOffset, code_length);
  sum = fnv1a64(bytes.data() + pool, pool_size, sum);
  if (sum != peek<uint64_t>(bytes, 0x20)) fail("checksum mismatch (the file is corrupt)");
  Plan plan;
  plan.constants.assign(bytes.begin() + long(pool), bytes.begin() + long(pool + pool_size));
  ByteReader r(bytes.data() + kCodeOffset, code_length, "program file: plan");
  if (r.get<uint32_t>() != 0x4E414C50) r.fail("does not start with its tag");
  plan.arena_bytes = r.get<uint64_t>();
  plan.live_intermediate_bytes = r.get<uint64_t>();
  if (plan.arena_bytes > (uint64_t(1) << 40)) r.fail("asks for an impossible arena");
  // The fixed part of a tensor record is 16 bytes: four single bytes, the u32 slot and the u64
  // offset.
  uint32_t n = r.get_count(16, "tensor");
  for (uint32_t i = 0; i < n; ++i) {
    PlanTensor t;
    uint8_t dtype = r.get<uint8_t>(), storage = r.get<uint8_t>(), rank = r.get<uint8_t>();
    r.get<uint8_t>();
    if (dtype >= uint8_t(DType::count) || !is_tensor_dtype(DType(dtype))) r.fail("has a bad dtype");
    if (storage >= kStorageCount) r.fail("has a bad storage kind");
    if (rank > kMaxRank) r.fail("has a tensor of rank above 5");
    t.dtype = DType(dtype);
    t.storage = Storage(storage);
    t.slot = r.get<uint32_t>();
    t.offset = r.get<uint64_t>();
    for (uint8_t d = 0; d < rank; ++d) t.shape.push_back(r.get<int64_t>());
    t.name = r.get_string(4096);
    plan.tensors.push_back(std::move(t));
  }
  n = r.get_count(16, "step");
  for (uint32_t i = 0; i < n; ++i) plan.steps.push_back(get_step(r, 0));
  n = r.get_count(4, "input");
  for (uint32_t i = 0; i < n; ++i) plan.inputs.push_back(r.get<uint32_t>());
  n = r.get_count(4, "output");
  for (uint32_t i = 0; i < n; ++i) plan.outputs.push_back(r.get<uint32_t>());
  for (uint32_t t : plan.inputs)
    if (t >= plan.tensors.size()) fail("input tensor out of range");
  for (uint32_t t : plan.outputs)
    if (t >= plan.tensors.size()) fail("output tensor out of range");
  // Runs after inputs and outputs are read, because the slot checks compare tensor ids with those
  // lists; step ids are checked last.
  check_tensors(plan);
  for (const PlanStep& s : plan.steps) check_ids(plan, s);
  return plan;
}

// An activation file holds no serialised plan: its parameter words and the block's table are
// checked and handed to activation_plan.
Plan read_activation(const std::vector<uint8_t>& bytes, uint64_t code_length, uint64_t block) {
  uint32_t p[4];
  for (int i = 0; i < 4; ++i) p[i] = peek<uint32_t>(bytes, kParamOffsets[i]);
  // The top 16 bits must equal kActivationTag, and the low 16 must be a kind below
  // ActivationKind::count.
  if ((p[0] & 0xFFFF0000u) != kActivationTag || (p[0] & 0xFFFF) >= uint32_t(ActivationKind::count))
    fail("unknown activation word " + std::to_string(p[0]));
  if (p[3] != activation_check_word(p[0], p[1], p[2])) fail("activation parameters fail their check word");
  Activation a;
  a.kind = ActivationKind(p[0] & 0xFFFF);
  a.p1 = p[1];
  a.p2 = p[2];
  // Each kind has its own length: kind 1 needs 0x60 + 0x40 = 0xA0 bytes of code.
  if (code_length != activation_code_length(a.kind)) fail("code length does not match the activation");
  // Skips the block's 16-byte header (magic, version, checksum), which read_program_file has
  // already verified.
  ByteReader r(bytes.data() + block + 16, kBlockBytes - 16, "program file: block");
  if (r.get<uint32_t>() != 1 || r.get<uint32_t>() != 1) r.fail("must list one input and one output");
  std::vector<int64_t> shapes[2];
  std::string names[2];
  for (int k = 0; k < 2; ++k) {
    if (r.get<uint8_t>() != uint8_t(DType::fp16)) r.fail("lists a tensor that is not fp16");
    uint8_t rank = r.get<uint8_t>();
    r.get<uint16_t>();
    if (rank < 1 || rank > kMaxRank) r.fail("lists a bad rank");
    // All five dimension slots are read whatever the rank, so each entry keeps a fixed layout;
    // slots past the rank are dropped.
    for (int d = 0; d < kMaxRank; ++d) {
      int64_t v = r.get<int64_t>();
      if (d < rank) shapes[k].push_back(v);
    }
    names[k] = r.get_string(256);
    r.align(8);
  }
  if (shapes[0] != shapes[1]) fail("activation input and output shapes differ");
  a.shape = shapes[0];
  a.input_name = names[0];
  a.output_name = names[1];
  // activation_plan's invalid_argument is turned into a ProgramFileError, so callers catch one
  // error type for any bad file.
  try {
    return activation_plan(a);
  } catch (const std::invalid_argument& e) {
    fail(e.what());
  }
}

}  // namespace

Plan read_program_file(const std::vector<uint8_t>& bytes) {
  // kMinimumFileBytes is 0x4060, the end of the last parameter word at 0x405C, so every
  // fixed-offset peek here and in read_activation stays in bounds.
  if (bytes.size() < kMinimumFileBytes)
    fail("holds " + std::to_string(bytes.size()) + " bytes, fewer than the minimum of " +
         std::to_string(kMinimumFileBytes));
  if (peek<uint32_t>(bytes, 0) != kProgramMagic) fail("does not start with 0xBEEFFACE");
  if (peek<uint32_t>(bytes, 4) != kProgramFormatVersion) fail("has an unknown format version");
  uint64_t code_length = peek<uint64_t>(bytes, kCodeLengthField);
  // bytes.size() - kCodeOffset cannot wrap, because the size check above guarantees more than
  // 0x4000 bytes.
  if (code_length % 4 || code_length > bytes.size() - kCodeOffset) fail("code length is out of range");
  if (peek<uint32_t>(bytes, kCodeWordsField) != code_length / 4) fail("code word count does not match the code length");
  // For a code length of 0xA0, the block sits at 0x4000 + 0xC0 = 0x40C0, and the u64 field must
  // then hold 0x300080C0.
  uint64_t block = peek<uint32_t>(bytes, kBlockPositionField);
  if (block != block_position(code_length) || peek<uint64_t>(bytes, kBlockAddressField) != block + kBlockAddressBase)
    fail("block position fields disagree");
  if (block + kBlockBytes > bytes.size()) fail("block lies outside the file");
  if (peek<uint32_t>(bytes, size_t(block)) != kBlockMagic || peek<uint32_t>(bytes, size_t(block) + 4) != kProgramFormatVersion)
    fail("block header is corrupt");
  // The block checksum at block + 8 covers the 0x3FF0 bytes after its 16-byte header.
  if (peek<uint64_t>(bytes, size_t(block) + 8) != fnv1a64(bytes.data() + block + 16, kBlockBytes - 16))
    fail("block checksum mismatch (the file is corrupt)");
  switch (peek<uint32_t>(bytes, 8)) {
    case kKindPlan: return read_plan(bytes, code_length, block);
    case kKindActivation: return read_activation(bytes, code_length, block);
    default: fail("has an unknown program kind");
  }
}

}  // namespace vorn::neural_engine
