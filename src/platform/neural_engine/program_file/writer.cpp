// Encoding a plan or an activation into a program file.
#include <stdexcept>

#include "platform/neural_engine/alignment.h"
#include "platform/neural_engine/program_file/byte_io.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::neural_engine {

// Each byte is XORed into the hash, which is then multiplied by the 64-bit FNV prime, wrapping mod
// 2^64. Passing an earlier result as `hash` continues one hash over concatenated input, which is
// how write_plan_file covers code followed by constants. Empty input returns `hash` unchanged.
uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

// The three words are hashed in their in-memory byte order as one 12-byte stream. The 64-bit
// result is then folded to 32 bits by XORing its high half into its low half.
uint32_t activation_check_word(uint32_t p0, uint32_t p1, uint32_t p2) {
  uint64_t h = fnv1a64(reinterpret_cast<const uint8_t*>(&p0), 4);
  h = fnv1a64(reinterpret_cast<const uint8_t*>(&p1), 4, h);
  h = fnv1a64(reinterpret_cast<const uint8_t*>(&p2), 4, h);
  return uint32_t(h ^ (h >> 32));
}

namespace {

// Fixed fields are one byte for kind and two for op. Every list is a 32-bit count followed by its
// elements. Chained steps recurse in this same layout, so a reader must parse depth-first: a
// step's whole chain comes before the next sibling.
void put_step(ByteWriter& w, const PlanStep& step) {
  w.put(uint8_t(step.kind));
  w.put(uint16_t(step.op));
  w.put(uint32_t(step.inputs.size()));
  for (uint32_t t : step.inputs) w.put(t);
  w.put(step.output);
  w.put(uint32_t(step.ints.size()));
  for (int64_t v : step.ints) w.put(v);
  w.put(uint32_t(step.floats.size()));
  for (float v : step.floats) w.put(v);
  w.put(uint32_t(step.chain.size()));
  for (const PlanStep& s : step.chain) put_step(w, s);
}

// Order: tag, the two byte totals, the tensor table, the steps, then the input ids and output ids.
// The tail is padded to a multiple of 4 because frame records the code's word count as
// `code_length / 4`.
std::vector<uint8_t> serialise_plan(const Plan& plan) {
  ByteWriter w;
  w.put(uint32_t(0x4E414C50));  // "PLAN"
  w.put(plan.arena_bytes);
  w.put(plan.live_intermediate_bytes);
  w.put(uint32_t(plan.tensors.size()));
  for (const PlanTensor& t : plan.tensors) {
    w.put(uint8_t(t.dtype));
    w.put(uint8_t(t.storage));
    w.put(uint8_t(t.shape.size()));
    // A zero byte completes the group of one-byte fields (dtype, storage, rank) before the slot.
    w.put(uint8_t(0));
    w.put(t.slot);
    w.put(t.offset);
    // The number of dimensions written here is given by the rank byte above; the name follows the
    // last dimension.
    for (int64_t d : t.shape) w.put(d);
    w.put_string(t.name);
  }
  w.put(uint32_t(plan.steps.size()));
  for (const PlanStep& s : plan.steps) put_step(w, s);
  w.put(uint32_t(plan.inputs.size()));
  for (uint32_t t : plan.inputs) w.put(t);
  w.put(uint32_t(plan.outputs.size()));
  for (uint32_t t : plan.outputs) w.put(t);
  w.align(4);
  return std::move(w.bytes());
}

// The header and the empty block frame for a code section of `code_length`.
std::vector<uint8_t> frame(uint32_t kind, uint64_t code_length, size_t tail_bytes) {
  // block_position derives the block's file position from the code length alone. The buffer is
  // zero-filled and sized to the end of the block plus `tail_bytes`, so any field not written here
  // reads as zero. The block is recorded twice in the header: as a file position, which seal_block
  // and the writers read back, and as that position plus kBlockAddressBase.
  uint64_t block = block_position(code_length);
  std::vector<uint8_t> bytes(size_t(block) + kBlockBytes + tail_bytes, 0);
  poke(bytes, 0, kProgramMagic);
  poke(bytes, 4, kProgramFormatVersion);
  poke(bytes, 8, kind);
  poke(bytes, kCodeLengthField, code_length);
  poke(bytes, kCodeWordsField, uint32_t(code_length / 4));
  poke(bytes, kBlockAddressField, block + kBlockAddressBase);
  poke(bytes, kBlockPositionField, uint32_t(block));
  // The block starts with its own magic and version at offsets 0 and 4. Offset 8 is left for the
  // 64-bit checksum that seal_block writes last.
  poke(bytes, size_t(block), kBlockMagic);
  poke(bytes, size_t(block) + 4, kProgramFormatVersion);
  return bytes;
}

void seal_block(std::vector<uint8_t>& bytes) {
  // The checksum covers the block from offset 16 to its end and is stored at offset 8. It
  // therefore skips the magic, the version and the sum itself. It must run after everything inside
  // the block has been written, as both writers do.
  size_t block = peek<uint32_t>(bytes, kBlockPositionField);
  poke(bytes, block + 8, fnv1a64(bytes.data() + block + 16, kBlockBytes - 16));
  // The block's address may appear only in its own header field, or moving
  // the block would rewrite unrelated words.
  uint64_t address = block + kBlockAddressBase;
  // Every 8-byte window at every byte offset, aligned or not, is compared from 32 up to
  // kCodeOffset. Only the block address field itself may hold the value; any other match throws
  // std::logic_error.
  for (size_t i = 32; i + 8 <= kCodeOffset; ++i)
    if (i != kBlockAddressField && peek<uint64_t>(bytes, i) == address)
      throw std::logic_error("program file header repeats the block address");
}

}  // namespace

// The code sits at kCodeOffset and the constants pool directly after the block. Header 0x10 gets
// the pool position, 0x18 the unpadded constants length, and 0x20 one FNV sum over the code
// followed by the constants. seal_block runs last.
std::vector<uint8_t> write_plan_file(const Plan& plan) {
  std::vector<uint8_t> code = serialise_plan(plan);
  // The pool is reserved in whole 64-byte units. For example, 100 constant bytes reserve 128, and
  // the last 28 stay zero from frame.
  size_t constants = size_t(round_up_to_64(plan.constants.size()));
  std::vector<uint8_t> bytes = frame(kKindPlan, code.size(), constants);
  std::copy(code.begin(), code.end(), bytes.begin() + kCodeOffset);
  size_t block = peek<uint32_t>(bytes, kBlockPositionField);
  uint64_t pool = block + kBlockBytes;
  std::copy(plan.constants.begin(), plan.constants.end(), bytes.begin() + long(pool));
  poke(bytes, 0x10, pool);
  poke(bytes, 0x18, uint64_t(plan.constants.size()));
  uint64_t sum = fnv1a64(code.data(), code.size());
  sum = fnv1a64(plan.constants.data(), plan.constants.size(), sum);
  poke(bytes, 0x20, sum);
  seal_block(bytes);
  return bytes;
}

// The code length depends only on the activation kind, and no pool follows the block. The fourth
// parameter word is a check word over the first three, so a reader can verify them. The I/O table
// goes at block+16, inside the range seal_block checksums.
std::vector<uint8_t> write_activation_file(const Activation& a) {
  uint32_t length = activation_code_length(a.kind);
  std::vector<uint8_t> bytes = frame(kKindActivation, length, 0);
  uint32_t p0 = kActivationTag | uint32_t(a.kind);
  poke(bytes, kParamOffsets[0], p0);
  poke(bytes, kParamOffsets[1], a.p1);
  poke(bytes, kParamOffsets[2], a.p2);
  poke(bytes, kParamOffsets[3], activation_check_word(p0, a.p1, a.p2));
  // The input/output table: one fp16 input and one fp16 output of the shape.
  ByteWriter w;
  w.put(uint32_t(1));
  w.put(uint32_t(1));
  // Each entry is a dtype byte, a rank byte, two zero bytes, and kMaxRank 64-bit dimensions with
  // the unused ones zero. Then comes the name, cut to 256 characters, padded to 8 bytes so the
  // next entry starts aligned. For shape {1, 64}, dimensions 0 and 1 are written and every later
  // one is 0.
  for (const std::string* name : {&a.input_name, &a.output_name}) {
    w.put(uint8_t(DType::fp16));
    w.put(uint8_t(a.shape.size()));
    w.put(uint16_t(0));
    for (size_t d = 0; d < size_t(kMaxRank); ++d) w.put(d < a.shape.size() ? a.shape[d] : int64_t(0));
    w.put_string(name->substr(0, 256));
    w.align(8);
  }
  size_t block = peek<uint32_t>(bytes, kBlockPositionField);
  std::copy(w.bytes().begin(), w.bytes().end(), bytes.begin() + long(block + 16));
  seal_block(bytes);
  return bytes;
}

}  // namespace vorn::neural_engine
