/*
 * Compile parses a settings line into Settings and writes them as a short text program file; load
 * parses that text back into a FakeProgram. FakeProgram copies its inputs, in order, into one
 * output. The program file is all that passes between compile and load, so any file that parses
 * with the FAKE magic loads, whichever settings line produced it. fake_program_file runs the
 * compiler with a resolver that finds no weights, for tests that plant program files by hand.
 */
#include "fake_engine.h"

#include <cstring>
#include <sstream>

#include "platform/iosurface/iosurface.h"

namespace vorn::test {

using neural_engine::CompileError;
using neural_engine::CompileResult;
using neural_engine::LoadedProgram;

namespace {

// Defaults apply when a word is absent: one input of 64 bytes, no negation and no spill. A
// weight_byte of -1 means no weight was named.
struct Settings {
  size_t inputs = 1;
  uint64_t bytes = 64;
  bool negate = false;
  bool spill = false;
  int weight_byte = -1;
};

class FakeProgram : public LoadedProgram {
 public:
  explicit FakeProgram(Settings s) : s_(s) {}
  size_t input_count() const override { return s_.inputs; }
  size_t output_count() const override { return 1; }
  uint64_t input_bytes(size_t) const override { return s_.bytes; }
  // Output 0 is the inputs laid end to end, so its size is bytes times inputs.
  uint64_t output_bytes(size_t) const override { return s_.bytes * s_.inputs; }
  bool spills() const override { return s_.spill; }
  bool evaluate(const std::vector<foundation::SurfaceRef>& inputs,
                const std::vector<foundation::SurfaceRef>& outputs, std::string* error) const override {
    // Counts, then sizes, are checked before any memory is touched, so a short surface is reported
    // rather than overrun. A null surface counts as too small.
    if (inputs.size() != s_.inputs || outputs.size() != 1) {
      *error = "wrong number of surfaces";
      return false;
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
      if (!inputs[k] || iosurface::alloc_size(inputs[k]) < s_.bytes) {
        *error = "input " + std::to_string(k) + ": surface too small";
        return false;
      }
    }
    if (!outputs[0] || iosurface::alloc_size(outputs[0]) < s_.bytes * s_.inputs) {
      *error = "output 0: surface too small";
      return false;
    }
    auto* out = static_cast<uint8_t*>(iosurface::base_address(outputs[0]));
    for (size_t k = 0; k < inputs.size(); ++k) {
      std::memcpy(out + k * s_.bytes, iosurface::base_address(inputs[k]), s_.bytes);
    }
    // Negation flips bit 7 of each odd byte, the high byte of an fp16 value in little-endian
    // layout, so 0x3c becomes 0xbc. The weight byte is then added to every byte, wrapping mod 256.
    for (uint64_t i = 0; i < s_.bytes * s_.inputs; ++i) {
      if (s_.negate && i % 2 == 1) out[i] ^= 0x80;
      if (s_.weight_byte >= 0) out[i] = uint8_t(out[i] + s_.weight_byte);
    }
    return true;
  }

 private:
  Settings s_;
};

// Writes the settings as space-separated fields after FAKE. The bools print as 0 or 1, which load
// reads back with >>.
std::string encode(const Settings& s) {
  std::ostringstream out;
  out << "FAKE " << s.inputs << ' ' << s.bytes << ' ' << s.negate << ' ' << s.spill << ' ' << s.weight_byte;
  return out.str();
}

}  // namespace

neural_engine::EngineEntry fake_engine() {
  neural_engine::EngineEntry entry;
  // The first word must be exactly 'fake'. Later words are matched by prefix, and unknown ones are
  // ignored.
  entry.compile = [](const std::string& text, const neural_engine::WeightResolver& weights) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word != "fake") throw CompileError("model.mil:1:1: expected 'fake'");
    Settings s;
    while (in >> word) {
      if (word.rfind("inputs=", 0) == 0) s.inputs = std::stoul(word.substr(7));
      else if (word.rfind("bytes=", 0) == 0) s.bytes = std::stoull(word.substr(6));
      else if (word == "negate") s.negate = true;
      else if (word == "spill") s.spill = true;
      else if (word.rfind("fail=", 0) == 0) {
        // fail= takes the rest of the line as the error, spaces included. For example,
        // "fail=model.mil:14:9:" followed by " unknown operation 'frobnicate'" becomes the whole
        // message.
        std::string rest;
        std::getline(in, rest);
        throw CompileError(word.substr(5) + rest);
      }
      else if (word.rfind("weight=", 0) == 0) {
        std::string path = word.substr(7);
        // The path reaches the resolver as written, @model_path prefix included. A null or empty
        // result is reported as not found, and only the first byte is kept.
        foundation::Data data = weights(path);
        if (!data || data->empty()) throw CompileError(path + ": file not found");
        s.weight_byte = (*data)[0];
      }
    }
    CompileResult result;
    std::string image = encode(s);
    result.program_file.assign(image.begin(), image.end());
    result.spills = s.spill;
    return result;
  };
  // A file that does not yield all six fields, or whose first word is not FAKE, sets error and
  // returns null.
  entry.load = [](const std::vector<uint8_t>& file, std::string* error) -> std::shared_ptr<const LoadedProgram> {
    std::istringstream in(std::string(file.begin(), file.end()));
    std::string magic;
    Settings s;
    if (!(in >> magic >> s.inputs >> s.bytes >> s.negate >> s.spill >> s.weight_byte) || magic != "FAKE") {
      *error = "not a program file";
      return nullptr;
    }
    return std::make_shared<FakeProgram>(s);
  };
  return entry;
}

std::vector<uint8_t> fake_program_file(const std::string& settings) {
  // The resolver finds nothing, so a settings line naming a weight throws here.
  auto result = fake_engine().compile(settings, [](const std::string&) { return nullptr; });
  return result.program_file;
}

}  // namespace vorn::test
