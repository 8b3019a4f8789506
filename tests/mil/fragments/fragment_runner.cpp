/*
 * Runs one MIL fragment on the Neural Engine and returns its fp16 results as floats.
 * one_node_program wraps the fragment text in the program header, a function head with one fp16
 * [1, c, 1, s] parameter per input, and its return lines. run_fragment compiles and loads that
 * program, copies the inputs into surfaces in the same name order as the parameters, evaluates
 * into one output surface, and widens the halves it reads back. Weights become fp16 blobs held in
 * memory and are served to the compiler by path. Each failing stage records a gtest failure and
 * yields an empty vector.
 */
#include "fragment_runner.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "mil/mil_text.h"
#include "mil/weight_file.h"
#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/engine.h"

namespace vorn::mil::testing {
namespace {

// Uses the F16C conversion with round-to-nearest-even and exceptions masked, so magnitudes from
// 65520 up become infinity and NaN stays NaN.
uint16_t to_half(float value) {
  return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
float from_half(uint16_t half) { return _cvtsh_ss(half); }

struct SurfaceDeleter {
  void operator()(iosurface::Surface* surface) const { iosurface::release(surface); }
};
using OwnedSurface = std::unique_ptr<iosurface::Surface, SurfaceDeleter>;

OwnedSurface make_surface(size_t bytes) {
  foundation::Dict properties;
  properties[iosurface::kAllocSize] = foundation::Value(static_cast<int64_t>(bytes));
  return OwnedSurface(iosurface::create(properties));
}

// Sorts a copy. std::sort is not stable, so two inputs with the same name have no fixed order.
std::vector<FragmentInput> sorted_by_name(std::vector<FragmentInput> inputs) {
  std::sort(inputs.begin(), inputs.end(),
            [](const FragmentInput& a, const FragmentInput& b) { return a.name < b.name; });
  return inputs;
}

}  // namespace

// Rounds through a half and back, with ties to even: 1 + 2^-11 lies halfway between 1 and 1 +
// 2^-10, so it comes back as 1.0.
float round_to_fp16(float value) { return from_half(to_half(value)); }

std::vector<float> fp16_values(std::vector<float> values) {
  for (float& v : values) v = round_to_fp16(v);
  return values;
}

std::string one_node_program(const std::vector<FragmentInput>& inputs,
                             const MilFragment& fragment) {
  std::vector<std::pair<std::string, std::string>> parameters;
  for (const FragmentInput& input : sorted_by_name(inputs))
    parameters.emplace_back(activation_type(1, input.c, 1, input.s), input.name);
  return std::string(kProgramHeader) + function_head(parameters) + fragment.text +
         return_lines(fragment.output);
}

std::vector<float> run_fragment(const MilFragment& fragment,
                                const std::vector<FragmentInput>& inputs,
                                const std::vector<FragmentWeight>& weights) {
  const std::string text = one_node_program(inputs, fragment);
  std::vector<std::pair<std::string, foundation::Data>> files;
  for (const FragmentWeight& weight : weights) {
    std::vector<uint16_t> halves;
    for (float v : weight.values) halves.push_back(to_half(v));
    WeightBlob blob = build_weight_raw(halves.data(), halves.size() * sizeof(uint16_t));
    files.emplace_back("@model_path/weights/" + weight.file,
                       std::make_shared<const foundation::Bytes>(std::move(blob.bytes)));
  }
  // Captures files by reference, so it may only be used while this call runs. A path with no
  // matching file gets an empty Data.
  const neural_engine::WeightResolver resolver = [&files](const std::string& path) {
    for (const auto& [file_path, data] : files)
      if (file_path == path) return data;
    return foundation::Data();
  };

  std::vector<uint8_t> program_file;
  // compile_program reports errors by throwing, and the failure prints the whole program text.
  try {
    program_file = neural_engine::compile_program(text, resolver).program_file;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "compile failed: " << error.what() << "\n" << text;
    return {};
  }
  std::string error;
  auto program = neural_engine::load_program(program_file, &error);
  if (!program) {
    ADD_FAILURE() << "load failed: " << error;
    return {};
  }

  std::vector<OwnedSurface> owned;
  std::vector<foundation::SurfaceRef> input_surfaces;
  // Each surface is sized from values and not from c * s, so values must already hold c * s
  // entries.
  for (const FragmentInput& input : sorted_by_name(inputs)) {
    owned.push_back(make_surface(input.values.size() * sizeof(uint16_t)));
    iosurface::lock(owned.back().get(), 0);
    auto* halves = static_cast<uint16_t*>(iosurface::base_address(owned.back().get()));
    for (size_t i = 0; i < input.values.size(); ++i) halves[i] = to_half(input.values[i]);
    iosurface::unlock(owned.back().get(), 0);
    input_surfaces.push_back(owned.back().get());
  }
  const auto& shape = fragment.output_shape;
  // Only dimensions 1 and 3 are multiplied: [1, 1, 1, 32] gives 32 halves and [1, 16, 1, 16] gives
  // 256.
  const size_t count = static_cast<size_t>(shape[1]) * static_cast<size_t>(shape[3]);
  owned.push_back(make_surface(count * sizeof(uint16_t)));
  foundation::SurfaceRef output = owned.back().get();
  iosurface::lock(output, 0);
  // An element the engine leaves unwritten reads back as NaN, so it fails a comparison instead of
  // passing as a stale value.
  std::memset(iosurface::base_address(output), 0xFF,
              count * sizeof(uint16_t));  // NaN until written
  iosurface::unlock(output, 0);

  if (!program->evaluate(input_surfaces, {output}, &error)) {
    ADD_FAILURE() << "evaluate failed: " << error;
    return {};
  }
  iosurface::lock(output, iosurface::kLockReadOnly);
  const auto* halves = static_cast<const uint16_t*>(iosurface::base_address(output));
  std::vector<float> result(count);
  for (size_t i = 0; i < count; ++i) result[i] = from_half(halves[i]);
  iosurface::unlock(output, iosurface::kLockReadOnly);
  return result;
}

}  // namespace vorn::mil::testing
