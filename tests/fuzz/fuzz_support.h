// What the libFuzzer targets share: a check that stops the run where it
// fails, random values drawn from the input's own hash, and the oracle for
// a program that loads: it runs on random inputs block by block and as a
// whole plan, which must give the same bits (every output byte written, too:
// each run starts from another fill), and a program of one operation must
// also agree with the reference kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/iosurface/iosurface.h"
#include "platform/neural_engine/engine.h"
#include "platform/neural_engine/fp16.h"
#include "platform/neural_engine/program_file/format.h"

namespace vorn::fuzz {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// FNV-1a of the input: the seed of its random values, so a kept input
// replays the same run.
inline uint64_t seed_of(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Programs whose tensors add up to more than this are loaded but not run.
inline constexpr uint64_t kLargestRunBytes = uint64_t(16) << 20;

// Random values of the tensor's dtype: floats in [-4, 4] with zeros of both
// signs, integers in [-4, 4] ([0, 8] unsigned), booleans 0 or 1.
inline std::vector<uint8_t> random_tensor(const neural_engine::PlanTensor& t, std::mt19937_64& rng) {
  using neural_engine::DType;
  std::vector<uint8_t> bytes(t.byte_size());
  std::uniform_real_distribution<float> real(-4, 4);
  const size_t n = size_t(t.element_count());
  for (size_t i = 0; i < n; ++i) {
    float f = rng() % 16 == 0 ? (rng() & 1 ? -0.0f : 0.0f) : real(rng);
    int64_t k = int64_t(rng() % 9) - 4;
    switch (t.dtype) {
      case DType::fp16: {
        uint16_t h = neural_engine::float_to_half(f);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
        break;
      }
      case DType::fp32: std::memcpy(bytes.data() + 4 * i, &f, 4); break;
      case DType::int32: {
        int32_t v = int32_t(k);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
        break;
      }
      case DType::int16:
      case DType::uint16: {
        int16_t v = int16_t(t.dtype == DType::uint16 ? k + 4 : k);
        std::memcpy(bytes.data() + 2 * i, &v, 2);
        break;
      }
      case DType::int8: bytes[i] = uint8_t(int8_t(k)); break;
      case DType::uint8: bytes[i] = uint8_t(k + 4); break;
      case DType::boolean: bytes[i] = uint8_t(rng() & 1); break;
      default: break;  // no other dtype reaches a surface
    }
  }
  return bytes;
}

struct Run {
  bool ok = false;
  std::vector<std::vector<uint8_t>> outputs;  // each output tensor's bytes
};

inline Run run(const neural_engine::LoadedProgram& program, const neural_engine::Plan& plan,
               const std::vector<std::vector<uint8_t>>& inputs, uint8_t fill) {
  std::vector<foundation::SurfaceRef> in, out;
  auto make = [](uint64_t bytes, uint8_t byte) {
    foundation::Dict properties{{iosurface::kAllocSize, int64_t(bytes ? bytes : 1)}};
    foundation::SurfaceRef s = iosurface::create(properties);
    std::memset(iosurface::base_address(s), byte, bytes);
    return s;
  };
  for (size_t i = 0; i < program.input_count(); ++i) {
    in.push_back(make(program.input_bytes(i), 0));
    std::memcpy(iosurface::base_address(in.back()), inputs[i].data(),
                std::min<uint64_t>(inputs[i].size(), program.input_bytes(i)));
  }
  for (size_t j = 0; j < program.output_count(); ++j) out.push_back(make(program.output_bytes(j), fill));
  Run r;
  std::string error;
  r.ok = program.evaluate(in, out, &error);
  if (!r.ok) require(!error.empty());  // a refusal says why
  for (size_t j = 0; r.ok && j < out.size(); ++j) {
    const auto* base = static_cast<const uint8_t*>(iosurface::base_address(out[j]));
    uint64_t bytes = std::min(program.output_bytes(j), plan.tensors[plan.outputs[j]].byte_size());
    r.outputs.emplace_back(base, base + bytes);
  }
  for (auto s : in) iosurface::release(s);
  for (auto s : out) iosurface::release(s);
  return r;
}

// Whether two runs of one float value agree: NaN with NaN only, infinities
// and overflow in the same sign, else within 16 fp16 spacings or `slack`.
inline bool agree(double a, double b, double slack) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::fabs(a) >= 65504 || std::fabs(b) >= 65504)
    return std::signbit(a) == std::signbit(b) && std::fabs(a) >= 65504 && std::fabs(b) >= 65504;
  double spacing = std::ldexp(1.0, std::max(-14, std::ilogb(std::max(std::fabs(a), std::fabs(b)) + 1e-300)) - 10);
  return std::fabs(a - b) <= 16 * spacing || std::fabs(a - b) <= slack;
}

// The vectorised run of a one-operation plan against its reference run.
inline void compare_with_reference(const neural_engine::Plan& plan, const std::vector<std::vector<uint8_t>>& inputs,
                                   const Run& fast, const Run& reference) {
  using neural_engine::DType;
  auto value = [](const std::vector<uint8_t>& bytes, DType dtype, size_t i) {
    if (dtype == DType::fp16) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      return double(neural_engine::half_to_float(h));
    }
    float f;
    std::memcpy(&f, bytes.data() + 4 * i, 4);
    return double(f);
  };
  // Cancellations next to zero: a slack of 2^-6 of the largest magnitude met.
  double scale = 1;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const neural_engine::PlanTensor& t = plan.tensors[plan.inputs[i]];
    if (t.dtype != DType::fp16 && t.dtype != DType::fp32) continue;
    for (size_t k = 0; k < size_t(t.element_count()); ++k) scale = std::max(scale, std::fabs(value(inputs[i], t.dtype, k)));
  }
  for (size_t j = 0; j < reference.outputs.size(); ++j) {
    const neural_engine::PlanTensor& t = plan.tensors[plan.outputs[j]];
    if (t.dtype != DType::fp16 && t.dtype != DType::fp32) continue;
    for (size_t k = 0; k < size_t(t.element_count()); ++k) {
      double v = value(reference.outputs[j], t.dtype, k);
      if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
    }
  }
  for (size_t j = 0; j < reference.outputs.size(); ++j) {
    const neural_engine::PlanTensor& t = plan.tensors[plan.outputs[j]];
    if (t.dtype != DType::fp16 && t.dtype != DType::fp32) {
      require(fast.outputs[j] == reference.outputs[j]);
      continue;
    }
    for (size_t k = 0; k < size_t(t.element_count()); ++k)
      require(agree(value(fast.outputs[j], t.dtype, k), value(reference.outputs[j], t.dtype, k), scale * 0x1p-6));
  }
}

// The oracle for a program file that loads (see the top of this file).
// Plans of several operations are not held to the reference kernels: a
// difference of one rounding may rightly grow through the steps after it
// (a comparison, a floor, an exponential).
inline void run_and_compare(const std::vector<uint8_t>& program_file, uint64_t seed) {
  neural_engine::Plan plan;
  try {
    plan = neural_engine::read_program_file(program_file);
  } catch (const neural_engine::ProgramFileError&) {
    require(false);  // it loaded
  }
  std::string error;
  neural_engine::LoadOptions whole, reference;
  whole.column_blocks = false;
  reference.reference_kernels = true;
  auto fast = neural_engine::load_program(program_file, &error);
  auto unblocked = neural_engine::load_program(program_file, &error, whole);
  auto slow = neural_engine::load_program(program_file, &error, reference);
  require(fast && unblocked && slow);
  uint64_t total = 0;
  for (size_t i = 0; i < fast->input_count(); ++i) total += fast->input_bytes(i);
  for (size_t j = 0; j < fast->output_count(); ++j) total += fast->output_bytes(j);
  if (total > kLargestRunBytes) return;
  require(plan.inputs.size() == fast->input_count() && plan.outputs.size() == fast->output_count());
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> inputs;
  for (uint32_t id : plan.inputs) inputs.push_back(random_tensor(plan.tensors[id], rng));
  Run a = run(*fast, plan, inputs, 0x55), b = run(*unblocked, plan, inputs, 0xAA);
  require(a.ok == b.ok);
  if (!a.ok) return;
  require(a.outputs == b.outputs);
  const bool one_operation = plan.steps.size() == 1 && (plan.steps[0].kind == neural_engine::StepKind::kernel ||
                                                        plan.steps[0].chain.size() == 1);
  if (!one_operation) return;
  Run r = run(*slow, plan, inputs, 0xAA);
  require(r.ok);
  compare_with_reference(plan, inputs, a, r);
}

}  // namespace vorn::fuzz
