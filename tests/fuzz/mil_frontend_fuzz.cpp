// libFuzzer target for the MIL front end through to compilation: any input
// must either check or be refused with a CompileError, never crash; an
// accepted program must be well-formed IR (ids in range, arguments defined
// before use, constant data sized by its type), and one of modest size must
// compile, load from its program file, run on random inputs and pass the
// oracle of fuzz_support.h.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/neural_engine/frontend/frontend.h"

namespace {

using namespace vorn::neural_engine;
namespace foundation = vorn::foundation;

// "@model_path/weights/w.bin" holds 64 fp16 values (and so fits [64], [8, 8], [1, 64, 1, 1]...);
// any other path gets the input's own bytes, so the blob checks see arbitrary layouts.
foundation::Data weight_file(const std::string& path, const uint8_t* data, size_t size) {
  if (path == "@model_path/weights/w.bin") {
    auto bytes = std::make_shared<foundation::Bytes>(128 + 128, 0);
    uint32_t header[2] = {1, 2};
    uint32_t meta[2] = {0xDEADBEEF, 1};
    uint64_t size_and_offset[2] = {128, 128};
    std::memcpy(bytes->data(), header, 8);
    std::memcpy(bytes->data() + 64, meta, 8);
    std::memcpy(bytes->data() + 72, size_and_offset, 16);
    return bytes;
  }
  if (path == "@model_path/weights/missing.bin") return nullptr;
  return std::make_shared<foundation::Bytes>(data, data + size);
}

using vorn::fuzz::require;

// Programs whose values hold more elements than this are checked only: the
// compiler sizes its buffers by them.
constexpr int64_t kLargestCompiledElements = int64_t(1) << 22;

bool small_enough_to_compile(const Program& p) {
  int64_t total = 0;
  for (const Value& v : p.values) {
    const int64_t count = v.type.element_count();
    if (count < 0 || count > kLargestCompiledElements - total) return false;
    total += count;
  }
  return true;
}

// A checked program either compiles or is refused with a CompileError; what
// compiles must load from its own program file and pass the oracle.
void compile_and_run(const std::string& text, const WeightResolver& weights, uint64_t seed) {
  CompileResult result;
  try {
    result = compile_program(text, weights);
  } catch (const CompileError&) {
    return;
  }
  std::string error;
  require(load_program(result.program_file, &error) != nullptr);
  vorn::fuzz::run_and_compare(result.program_file, seed);
}

void check_ir(const Program& p) {
  size_t n = p.values.size();
  for (int id : p.inputs) require(id >= 0 && size_t(id) < n && p.values[size_t(id)].kind == ValueKind::input);
  for (int id : p.outputs) require(id >= 0 && size_t(id) < n);
  for (const Operation& op : p.operations) {
    require(op.op < MilOp::count);
    require(op.output >= 0 && size_t(op.output) < n);
    for (const auto& [param, ids] : op.args) {
      require(!ids.empty());
      for (int id : ids) require(id >= 0 && id < op.output);
    }
  }
  for (const Value& v : p.values) {
    require(v.type.shape.size() <= 5);
    require(!type_text(v.type).empty());
    if (v.kind != ValueKind::constant || v.type.dtype == DType::string) continue;
    require(v.data.size() == size_t(v.type.element_count()) * dtype_size(v.type.dtype));
    if (v.data.size() <= 4096) constant_floats(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  WeightResolver weights = [data, size](const std::string& path) { return weight_file(path, data, size); };
  try {
    Program program = check_program(text, weights);
    check_ir(program);
    if (small_enough_to_compile(program)) compile_and_run(text, weights, vorn::fuzz::seed_of(data, size));
  } catch (const CompileError&) {
    // A refused program is the expected outcome for most inputs.
  }
  return 0;
}
