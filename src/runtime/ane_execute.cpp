/*
 * Runs a loaded program on caller-supplied surfaces. Each list must be non-empty (inputs may be
 * empty only for a program that takes none), null-free, and share one allocation size. Lists of
 * two or more are reordered by parameter name. A request kept for the same surfaces and classes is
 * reused, or a new one is built and kept. The run goes through the inner program when the load
 * found one, otherwise through evaluate on the model, with optional counter samples taken around
 * it. execute_guarded holds the program's reload gate and turns exceptions into error text;
 * ane_execute and ane_execute_multi both enter through it.
 */
#include <algorithm>
#include <exception>
#include <numeric>
#include <utility>

#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/counters.h"
#include "runtime/framework_calls.h"
#include "runtime/kept_requests.h"

namespace vorn::runtime {

using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::Value;
using iosurface::SurfaceRef;

namespace {

// The device reads every input (and writes every output) of one request with
// a single allocation size, so every surface of a list must have the first
// one's. Returns the first index that differs, or 0.
size_t first_size_mismatch(SurfaceList surfaces) {
  // Empty and single-surface lists return 0. Comparisons start at index 1, so 0 can only mean no
  // mismatch.
  for (size_t i = 1; i < surfaces.size; ++i) {
    if (iosurface::alloc_size(surfaces[i]) != iosurface::alloc_size(surfaces[0])) return i;
  }
  return 0;
}

// The surfaces in the byte order of their parameter names.
std::vector<SurfaceRef> sorted_by_name(SurfaceList surfaces, const std::vector<std::string>& names) {
  // Indices are sorted rather than surfaces, so names[i] stays paired with the caller's
  // surfaces[i]. For example, names {"x", "a"} with surfaces {S0, S1} give {S1, S0}. Equal names
  // leave their relative order unspecified. `names` must have an entry for every surface, which
  // execute checks.
  std::vector<size_t> positions(surfaces.size);
  std::iota(positions.begin(), positions.end(), size_t(0));
  std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<SurfaceRef> sorted;
  sorted.reserve(surfaces.size);
  for (size_t position : positions) sorted.push_back(surfaces[position]);
  return sorted;
}

// The empty options dictionary every request is sent with, made once: values
// are immutable and shared, so one serves every call and thread.
const Value& no_options() {
  // A function-local static is initialized once, and that initialization is thread-safe in C++11
  // and later.
  static const Value options{Dict{}};
  return options;
}

// Wraps each surface; false (with the message set) at the first nil wrapper.
bool wrap_surfaces(SurfaceList surfaces, const char* kind, Array* wrappers, Array* indices) {
  const auto& wrapper_class = ane_classes().iosurface_object;
  wrappers->reserve(surfaces.size);
  indices->reserve(surfaces.size);
  for (size_t k = 0; k < surfaces.size; ++k) {
    Value wrapper = foundation::send(wrapper_class, selectors::object_with_iosurface(), {Value(surfaces[k])});
    if (wrapper.is_nil()) {
      ane_set_error("_ANEIOSurfaceObject creation failed for %s %lu", kind, (unsigned long)k);
      return false;
    }
    wrappers->push_back(std::move(wrapper));
    indices->push_back(Value(uint64_t(k)));
  }
  return true;
}

// A new request on wrappers of the surfaces; null (with the message set) when
// the framework refuses a wrapper or the request.
Id make_request(SurfaceList inputs, SurfaceList outputs) {
  Array input_wrappers, input_indices, output_wrappers, output_indices;
  if (!wrap_surfaces(inputs, "input", &input_wrappers, &input_indices) ||
      !wrap_surfaces(outputs, "output", &output_wrappers, &output_indices)) {
    return nullptr;
  }
  // Arguments: input wrappers and indices, output wrappers and indices, two nils, then 0.
  Id request = foundation::send(ane_classes().request, selectors::request_with_inputs(),
                                {Value(std::move(input_wrappers)), Value(std::move(input_indices)),
                                 Value(std::move(output_wrappers)), Value(std::move(output_indices)), Value(),
                                 Value(), Value(0)})
                   .as_object();
  if (!request) ane_set_error("_ANERequest creation failed");
  return request;
}

bool execute(AneProgram* program, SurfaceList inputs, SurfaceList outputs, AneHwStats* stats) {
  if (!program || !program->model || ane_state() != kAneAvailable) {
    ane_set_error("ane_execute_multi: invalid program or ANE unavailable");
    return false;
  }
  // A run needs its inputs and outputs; only a program that declares no inputs
  // (computed from its constants alone) runs without any.
  if (outputs.size == 0 || (inputs.size == 0 && program->takes_inputs)) {
    ane_set_error("ane_execute_multi: empty inputs or outputs");
    return false;
  }
  // Nulls are rejected before the size check, which reads every surface's allocation size.
  if (std::find(inputs.begin(), inputs.end(), nullptr) != inputs.end()) {
    ane_set_error("ane_execute_multi: null input IOSurface");
    return false;
  }
  if (std::find(outputs.begin(), outputs.end(), nullptr) != outputs.end()) {
    ane_set_error("ane_execute_multi: null output IOSurface");
    return false;
  }
  if (size_t i = first_size_mismatch(inputs)) {
    ane_set_error("ane_execute_multi: constraint #18 violated \u2014 input[0] alloc size %zu != input[%zu] alloc "
                  "size %zu. Pad all inputs to the largest size.",
                  iosurface::alloc_size(inputs[0]), i, iosurface::alloc_size(inputs[i]));
    return false;
  }
  if (size_t i = first_size_mismatch(outputs)) {
    ane_set_error("ane_execute_multi: constraint #2 violated \u2014 output[0] alloc size %zu != output[%zu] alloc "
                  "size %zu. Pad all outputs to the largest size.",
                  iosurface::alloc_size(outputs[0]), i, iosurface::alloc_size(outputs[i]));
    return false;
  }
  std::vector<SurfaceRef> sorted_inputs, sorted_outputs;
  // Single surfaces and programs with no known names keep the caller's order. The count must match
  // the names only when reordering.
  if (inputs.size >= 2 && !program->input_names.empty()) {
    if (program->input_names.size() != inputs.size) {
      ane_set_error("ane_execute_multi: constraint #13 check failed \u2014 program has %zu input params but %zu "
                    "inputs provided",
                    program->input_names.size(), inputs.size);
      return false;
    }
    sorted_inputs = sorted_by_name(inputs, program->input_names);
    inputs = SurfaceList(sorted_inputs);
  }
  if (outputs.size >= 2 && !program->output_names.empty()) {
    if (program->output_names.size() != outputs.size) {
      ane_set_error("ane_execute_multi: constraint #3 check failed \u2014 program has %zu outputs but %zu output "
                    "surfaces provided",
                    program->output_names.size(), outputs.size);
      return false;
    }
    sorted_outputs = sorted_by_name(outputs, program->output_names);
    outputs = SurfaceList(sorted_outputs);
  }

  const AneClasses& classes = ane_classes();
  const RequestClasses made_with{classes.request.get(), classes.iosurface_object.get()};
  // A request is reused only if it was kept for these surfaces, in this order, and with these
  // request and wrapper classes. Only a newly built request is kept, and a failed build returns
  // without keeping anything.
  Id request = find_kept_request(inputs, outputs, made_with);
  if (!request) {
    request = make_request(inputs, outputs);
    if (!request) return false;
    keep_request(inputs, outputs, made_with, request);
  }
  ioreport_init();
  // Counters are sampled only when stats were asked for and the counter source is available.
  const bool sampling = stats && ioreport_available();
  CounterSamples before;
  if (sampling) before = ioreport_sample();

  std::string failure;
  // The direct path needs both objects found at load time, and it passes the inner model's string
  // id.
  if (program->program && program->inner_model) {
    if (!send_checked(program->program, selectors::process_request(),
                      {Value(request), Value(program->inner_model), Value(kQoS), Value(0), Value(program->string_id),
                       no_options(), Value(0)},
                      &failure)) {
      ane_set_error("ANE processRequest failed: %s", failure.c_str());
      return false;
    }
  } else if (!send_checked(program->model, selectors::evaluate(), {Value(kQoS), no_options(), Value(request)},
                           &failure)) {
    ane_set_error("ANE evaluate failed: %s", failure.c_str());
    return false;
  }

  // Stats are written only after a successful run; a failed run returns before this. Without
  // sampling, only `available` is cleared.
  if (stats) {
    if (sampling) {
      CounterSamples after = ioreport_sample();
      ioreport_compute_stats(std::move(before), std::move(after), stats);
    } else {
      stats->available = 0;
    }
  }
  return true;
}

// No exception leaves the bridge: whatever a framework call throws becomes the
// error text.
bool execute_guarded(AneProgram* program, SurfaceList inputs, SurfaceList outputs, AneHwStats* stats) {
  try {
    // A null program has no gate to hold, so it goes straight to execute, which sets the error.
    // Otherwise the gate's run object is created before execute and destroyed after it, even if
    // execute throws.
    if (!program) return execute(program, inputs, outputs, stats);
    ReloadGate::Run run(program->reload_gate);
    return execute(program, inputs, outputs, stats);
  } catch (const std::exception& e) {
    ane_set_error("ane_execute_multi: %s", e.what());
  } catch (...) {
    ane_set_error("ane_execute_multi: unknown exception");
  }
  return false;
}

}  // namespace

bool ane_execute_multi(AneProgram* program, const std::vector<SurfaceRef>& inputs,
                       const std::vector<SurfaceRef>& outputs, AneHwStats* stats) {
  return execute_guarded(program, SurfaceList(inputs), SurfaceList(outputs), stats);
}

// Each single surface is passed as a one-element list pointing at the parameter itself, and no
// stats are collected.
bool ane_execute(AneProgram* program, SurfaceRef input, SurfaceRef output) {
  return execute_guarded(program, SurfaceList(&input, 1), SurfaceList(&output, 1), nullptr);
}

}  // namespace vorn::runtime
