// Raw MIL programs: the caller's text and weight payloads, compiled and run
// without the cache, with any number of byte-buffer inputs and outputs.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "core/fp16_convert.h"
#include "core/handle.h"
#include "core/mil_program.h"
#include "core/pool_lease.h"
#include "libvorn.h"
#include "mil/mil_signature.h"
#include "mil/weight_file.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"

namespace vorn::core {
namespace {

// A float32 buffer for an input the program declares fp16 (or does not
// describe): its values are rounded on their way in. Other buffers pass as
// they are.
bool narrowed(const libvorn_mil_t& handle, const int32_t* input_dtypes, size_t i) {
  // Without a dtype array, or when the caller does not tag this buffer as float32, the buffer goes
  // to the engine byte for byte; this is always the case for the untyped entry points.
  if (!input_dtypes || input_dtypes[i] != LIBVORN_DTYPE_FP32) return false;
  const std::vector<mil::MilTensor>& declared = handle.signature.inputs;
  // An index past the declared inputs counts as fp16, so a tagged float32 buffer there is still
  // rounded.
  return i >= declared.size() || declared[i].type != mil::ElementType::fp32;
}

// float32 values rounded to fp16 as they are written into an input surface:
// one pass over the caller's buffer instead of a conversion and a copy.
void narrow_into(void* storage, size_t len, const void* values) {
  // len is the fp16 byte count, so len / 2 values are converted; for example, len 2048 reads 1024
  // floats (4096 caller bytes) and writes 2048 bytes into the surface.
  float_to_half_n(static_cast<const float*>(values), static_cast<uint16_t*>(storage), len / 2);
}

// Checks the caller's arrays, pairs each weight name with its payload in the caller's order, and
// hands the list to compile_mil_program.
libvorn_mil_t* mil_compile(const char* mil_text, const char* const* weight_names,
                           const void* const* weight_data, const size_t* weight_sizes,
                           size_t num_weights) {
  runtime::ane_init();
  if (!mil_text) {
    frame::report_error("libvorn_mil_compile: null mil_text");
    return nullptr;
  }
  // The three weight arrays are only read when num_weights is nonzero, so all of them may be null
  // for a program without weights.
  if (num_weights != 0 && (!weight_names || !weight_data || !weight_sizes)) {
    frame::report_error("libvorn_mil_compile: null weight arrays with num_weights > 0");
    return nullptr;
  }
  std::vector<mil::WeightFile> weights;
  weights.reserve(num_weights);
  for (size_t i = 0; i < num_weights; ++i) {
    // A null payload is allowed only with size 0, so an empty weight can be named without any
    // storage behind it.
    if (!weight_names[i] || (!weight_data[i] && weight_sizes[i] != 0)) {
      frame::report_error("libvorn_mil_compile: null weight name or data at index %zu", i);
      return nullptr;
    }
    weights.push_back({weight_names[i], mil::build_weight_raw(weight_data[i], weight_sizes[i]).bytes});
  }
  // The name passed here becomes the prefix of any error that compile_mil_program reports.
  return compile_mil_program("libvorn_mil_compile", mil_text, weights);
}

}  // namespace

libvorn_mil_t* compile_mil_program(const char* fn, const std::string& text,
                                   const std::vector<mil::WeightFile>& weights) {
  runtime::ane_init();
  // On failure the runtime's last error text is forwarded under the caller's function name, and no
  // handle is made.
  runtime::AneProgram* program = runtime::ane_compile_load(text, weights, "mil_probe");
  if (!program) {
    frame::report_error("%s: %s", fn, runtime::ane_last_error());
    return nullptr;
  }
  // Allocation failure is reported instead of thrown; the loaded program is released first so it
  // is not leaked.
  auto* handle = new (std::nothrow) libvorn_mil_t;
  if (!handle) {
    runtime::ane_release(program);
    frame::report_error("%s: out of memory", fn);
    return nullptr;
  }
  handle->program = program;
  // The text is kept so libvorn_mil_save can write it back out later; the signature is parsed from
  // the same text, and the size checks and describe queries rely on it.
  handle->text = text;
  handle->signature = mil::parse_mil_signature(text);
  return handle;
}

int execute_mil_program(const char* fn, libvorn_mil_t* handle, const void* const* inputs,
                        const size_t* input_sizes, size_t num_inputs, void* const* outputs,
                        const size_t* output_sizes, size_t num_outputs, libvorn_mil_stats_t* stats,
                        const int32_t* input_dtypes) {
  // Every check before the run returns LIBVORN_ERR_INVALID without touching the pool or the
  // engine.
  if (!handle || !handle->program) {
    frame::report_error("%s: null handle", fn);
    return LIBVORN_ERR_INVALID;
  }
  // The buffer and size arrays are only read when their count is nonzero, so they may be null when
  // the count is 0.
  if (num_inputs != 0 && (!inputs || !input_sizes)) {
    frame::report_error("%s: null input arrays", fn);
    return LIBVORN_ERR_INVALID;
  }
  if (num_outputs != 0 && (!outputs || !output_sizes)) {
    frame::report_error("%s: null output arrays", fn);
    return LIBVORN_ERR_INVALID;
  }
  // The bytes each input takes in the engine: a float32 buffer becomes fp16.
  std::vector<size_t> engine_bytes(input_sizes, input_sizes + num_inputs);
  // A null input is accepted only when its size is 0; such an input still gets a surface, left
  // unwritten.
  for (size_t i = 0; i < num_inputs; ++i) {
    if (!inputs[i] && input_sizes[i] != 0) {
      frame::report_error("%s: null input %zu", fn, i);
      return LIBVORN_ERR_INVALID;
    }
    if (!narrowed(*handle, input_dtypes, i)) continue;
    // A float32 buffer must hold whole 4-byte values; 10 bytes is refused here before any
    // rounding.
    if (input_sizes[i] % 4 != 0) {
      frame::report_error("%s: float32 input %zu has %zu bytes, not a whole number of values", fn, i,
                          input_sizes[i]);
      return LIBVORN_ERR_INVALID;
    }
    // Each 4-byte float becomes a 2-byte half, so for example 4096 caller bytes take 2048 engine
    // bytes.
    engine_bytes[i] = input_sizes[i] / 2;
  }
  for (size_t j = 0; j < num_outputs; ++j) {
    if (!outputs[j] && output_sizes[j] != 0) {
      frame::report_error("%s: null output %zu", fn, j);
      return LIBVORN_ERR_INVALID;
    }
  }
  // A buffer shorter than its tensor would leave the rest of the pooled surface
  // (an earlier run's data) to be read; a longer one hides a caller's mistake.
  // The messages give fp16 values beside bytes: Python's run counts values.
  // A run without inputs or outputs is left to the runtime, which refuses it,
  // unless the program declares no inputs: it is computed from its constants.
  const bool both_sides = num_outputs != 0 && (num_inputs != 0 || handle->signature.inputs.empty());
  const std::vector<mil::MilTensor>& declared_inputs = handle->signature.inputs;
  const std::vector<mil::MilTensor>& declared_outputs = handle->signature.outputs;
  // Only positions that are both given and declared are compared; extra buffers on either side
  // pass without a check.
  for (size_t i = 0; both_sides && i < std::min(num_inputs, declared_inputs.size()); ++i) {
    const int64_t expected = declared_inputs[i].bytes;
    // A negative declared size stands for a type of unknown size, and it is not compared.
    if (expected >= 0 && uint64_t(expected) != engine_bytes[i]) {
      // For a rounded input the message counts the caller's float32 values, while the program side
      // is given in fp16 bytes and values.
      if (narrowed(*handle, input_dtypes, i)) {
        frame::report_error("%s: input %zu has %zu float32 values, the program reads %lld bytes (%lld fp16 values)",
                            fn, i, input_sizes[i] / 4, (long long)expected, (long long)expected / 2);
      } else {
        frame::report_error("%s: input %zu has %zu bytes (%zu fp16 values), the program reads %lld bytes (%lld "
                            "fp16 values)",
                            fn, i, input_sizes[i], input_sizes[i] / 2, (long long)expected, (long long)expected / 2);
      }
      return LIBVORN_ERR_INVALID;
    }
  }
  // Output sizes are compared as given, because outputs are copied back byte for byte with no
  // widening.
  for (size_t j = 0; both_sides && j < std::min(num_outputs, declared_outputs.size()); ++j) {
    const int64_t expected = declared_outputs[j].bytes;
    if (expected >= 0 && uint64_t(expected) != output_sizes[j]) {
      frame::report_error("%s: output %zu has %zu bytes (%zu fp16 values), the program writes %lld bytes (%lld "
                          "fp16 values)",
                          fn, j, output_sizes[j], output_sizes[j] / 2, (long long)expected, (long long)expected / 2);
      return LIBVORN_ERR_INVALID;
    }
  }
  // One request needs equal allocation sizes per side: size every surface of a
  // side by its largest buffer, and never below the surface minimum.
  size_t input_surface = runtime::kMinSurfaceBytes;
  // For example, engine sizes 2048 and 8192 give every input surface max(kMinSurfaceBytes, 8192)
  // bytes.
  size_t output_surface = runtime::kMinSurfaceBytes;
  for (size_t i = 0; i < num_inputs; ++i) input_surface = std::max(input_surface, engine_bytes[i]);
  for (size_t j = 0; j < num_outputs; ++j) output_surface = std::max(output_surface, output_sizes[j]);

  bool ok = false;
  runtime::AneHwStats hw{};
  {
    // Surfaces are taken from the pool for this block only; the lease gives them back when the
    // block ends, before any error is reported.
    PoolLease lease(PoolLease::ReturnOrder::kFirstFirst);
    std::vector<iosurface::SurfaceRef> in_surfaces, out_surfaces;
    std::vector<runtime::SurfaceBuffer*> out_buffers;
    for (size_t i = 0; i < num_inputs; ++i) {
      // A surface can be larger than its buffer; only the first engine_bytes or input_sizes bytes
      // are written here.
      runtime::SurfaceBuffer& buffer = lease.acquire(input_surface);
      if (narrowed(*handle, input_dtypes, i)) {
        // The rounding happens while writing into the surface, through narrow_into; an empty
        // buffer is never written.
        if (engine_bytes[i] != 0) buffer.write_with(engine_bytes[i], narrow_into, inputs[i]);
      } else if (input_sizes[i] != 0) {
        buffer.write(inputs[i], input_sizes[i]);
      }
      // The surfaces are listed in the caller's order, which is the order ane_execute_multi
      // receives them in.
      in_surfaces.push_back(buffer.surface);
    }
    for (size_t j = 0; j < num_outputs; ++j) {
      runtime::SurfaceBuffer& buffer = lease.acquire(output_surface);
      out_surfaces.push_back(buffer.surface);
      out_buffers.push_back(&buffer);
    }
    // Hardware counters are gathered only when the caller passed a stats record.
    ok = runtime::ane_execute_multi(handle->program, in_surfaces, out_surfaces, stats ? &hw : nullptr);
    if (ok) {
      // Outputs are read back only after a successful run, and only their requested bytes; on
      // failure the caller's buffers are left untouched.
      for (size_t j = 0; j < num_outputs; ++j) {
        if (output_sizes[j] != 0) out_buffers[j]->read(outputs[j], output_sizes[j]);
      }
    }
  }
  // An empty runtime message falls back to a generic one, so the error text is never blank.
  if (!ok) {
    const char* reason = runtime::ane_last_error();
    if (reason && reason[0]) {
      frame::report_error("%s: %s", fn, reason);
    } else {
      frame::report_error("%s: execution failed", fn);
    }
    return LIBVORN_ERR_RUNTIME;
  }
  // Stats are copied only on success, so a failed run leaves the caller's record as it was.
  if (stats) {
    stats->ane_bw_utilization = hw.ane_bw_utilization;
    stats->avg_bw_state = hw.avg_bw_state;
    stats->peak_bw_state = hw.peak_bw_state;
    stats->ane_energy_units = hw.ane_energy_units;
    stats->throttle_ns = hw.throttle_ns;
    stats->available = hw.available;
  }
  return LIBVORN_OK;
}

}  // namespace vorn::core

namespace frame = vorn::frame;

extern "C" {

// Exceptions are turned into a reported error and a null handle, so none crosses the C boundary.
LIBVORN_API libvorn_mil_t* libvorn_mil_compile(const char* mil_text, const char* const* weight_names,
                                               const void* const* weight_data,
                                               const size_t* weight_sizes, size_t num_weights) {
  try {
    return vorn::core::mil_compile(mil_text, weight_names, weight_data, weight_sizes, num_weights);
  } catch (const std::exception& e) {
    frame::report_error("libvorn_mil_compile: %s", e.what());
  } catch (...) {
    frame::report_error("libvorn_mil_compile: unknown error");
  }
  return nullptr;
}

// With no dtype array, nothing is rounded and every buffer goes through as raw bytes; no stats are
// gathered.
LIBVORN_API int libvorn_mil_execute(libvorn_mil_t* handle, const void* const* inputs,
                                    const size_t* input_sizes, size_t num_inputs,
                                    void* const* outputs, const size_t* output_sizes,
                                    size_t num_outputs) {
  const char* fn = "libvorn_mil_execute";
  try {
    return vorn::core::execute_mil_program(fn, handle, inputs, input_sizes, num_inputs, outputs, output_sizes,
                                   num_outputs, nullptr);
  } catch (const std::exception& e) {
    frame::report_error("%s: %s", fn, e.what());
  } catch (...) {
    frame::report_error("%s: execution failed", fn);
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int libvorn_mil_execute_typed(libvorn_mil_t* handle, const void* const* inputs,
                                          const int32_t* input_dtypes, const size_t* input_sizes,
                                          size_t num_inputs, void* const* outputs, const size_t* output_sizes,
                                          size_t num_outputs, libvorn_mil_stats_t* stats) {
  const char* fn = "libvorn_mil_execute_typed";
  try {
    // The typed call needs a tag for every input, so a null dtype array is refused here, while
    // execute_mil_program itself would accept one.
    if (num_inputs != 0 && !input_dtypes) {
      frame::report_error("%s: null input types", fn);
      return LIBVORN_ERR_INVALID;
    }
    return vorn::core::execute_mil_program(fn, handle, inputs, input_sizes, num_inputs, outputs, output_sizes,
                                           num_outputs, stats, input_dtypes);
  } catch (const std::exception& e) {
    frame::report_error("%s: %s", fn, e.what());
  } catch (...) {
    frame::report_error("%s: execution failed", fn);
  }
  return LIBVORN_ERR_RUNTIME;
}

// The same run as libvorn_mil_execute, with the hardware counters copied out on success.
LIBVORN_API int libvorn_mil_execute_stats(libvorn_mil_t* handle, const void* const* inputs,
                                          const size_t* input_sizes, size_t num_inputs,
                                          void* const* outputs, const size_t* output_sizes,
                                          size_t num_outputs, libvorn_mil_stats_t* stats) {
  const char* fn = "libvorn_mil_execute_stats";
  try {
    return vorn::core::execute_mil_program(fn, handle, inputs, input_sizes, num_inputs, outputs, output_sizes,
                                   num_outputs, stats);
  } catch (const std::exception& e) {
    frame::report_error("%s: %s", fn, e.what());
  } catch (...) {
    frame::report_error("%s: execution failed", fn);
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int libvorn_mil_sram_spill(libvorn_mil_t* handle) {
  // -1 marks a missing handle or program; otherwise the result is 1 or 0, following the program's
  // sram_spill flag.
  if (!handle || !handle->program) return -1;
  return handle->program->sram_spill ? 1 : 0;
}

LIBVORN_API void libvorn_mil_release(libvorn_mil_t* handle) {
  if (!handle) return;
  // The program is released before the handle is freed; a handle without a program is only freed.
  if (handle->program) vorn::runtime::ane_release(handle->program);
  delete handle;
}

}  // extern "C"
