// Programs loaded through the client connection (a compiled-model bundle on
// disk) and their execution through two staging surfaces of their own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/framework_calls.h"

namespace vorn::runtime {

using foundation::Array;
using foundation::Dict;
using foundation::Id;
using foundation::Value;

namespace {

// This is a floor on a surface's allocation when no batch stride is reported. For example, 4
// channels × 64 seq gives 512 bytes of rows, which is raised to 49152.
constexpr uint64_t kMinimumSurfaceBytes = 49152;

// Releases the record's client objects and surfaces unless handed over.
struct ProgramUnderConstruction {
  // The guard owns the record until load_mlmodelc calls release on success. Any earlier return
  // destroys the guard: its destructor releases both surfaces, and only after that does the
  // unique_ptr delete the record.
  std::unique_ptr<AneProgram> program = std::make_unique<AneProgram>();
  ~ProgramUnderConstruction() {
    if (!program) return;
    iosurface::release(program->input_surface);
    iosurface::release(program->output_surface);
  }
};

// The first element of an array value, or nil.
Value first_of(const Value& list) {
  // Nil, a non-array and an empty array all give nil, so lookups can be chained without checks.
  const Array* array = list.is_nil() ? nullptr : list.as_array();
  return array && !array->empty() ? (*array)[0] : Value();
}

// Same convention for dictionaries: a nil value, a non-dictionary or a missing key all give nil.
Value entry(const Value& dict, const char* key) {
  const Dict* fields = dict.is_nil() ? nullptr : dict.as_dict();
  if (!fields) return Value();
  auto it = fields->find(key);
  return it == fields->end() ? Value() : it->second;
}

// The strides a live tensor description reports (0 where absent).
void read_strides(const Value& live_list, uint64_t* batch_stride, uint64_t* plane_stride) {
  // Only the first live tensor description is read; any later ones are ignored.
  const Value live = first_of(live_list);
  *batch_stride = entry(live, "batchStride").as_uint();
  *plane_stride = entry(live, "planeStride").as_uint();
}

// Spill check and the strides of the model's live input and output. Anything
// the model raises leaves what was not read yet at its default.
void read_model_attributes(const Id& model, AneProgram& p, uint64_t strides[4]) {
  // The spill check runs before the attribute lookup, so an exception in the lookup keeps the
  // spill flag. Strides fill in order: input batch, input plane, output batch, output plane. A
  // throw partway leaves the later ones 0, which client_surface_layout treats as not reported.
  try {
    if (foundation::responds_to(model, selectors::intermediate_buffer_handle())) {
      uint64_t handle = foundation::send(model, selectors::intermediate_buffer_handle()).as_uint();
      // A nonzero handle only marks the record and warns; loading continues.
      if (handle != 0) {
        p.sram_spill = true;
        std::fprintf(stderr,
                     "libvorn: WARNING: Path B SRAM spill (intermediateBufferHandle=%llu) \u2014 model '%s' "
                     "exceeds SRAM; expect throughput drop\n",
                     (unsigned long long)handle, p.name.empty() ? "(unnamed)" : p.name.c_str());
      }
    }
    // Path: modelAttributes → networkStatusList → first entry. That entry's liveInputList and
    // liveOutputList then each yield their first description.
    const Value status = first_of(entry(foundation::value_for_key(model, "modelAttributes"), "networkStatusList"));
    read_strides(entry(status, "liveInputList"), &strides[0], &strides[1]);
    read_strides(entry(status, "liveOutputList"), &strides[2], &strides[3]);
  } catch (...) {
  }
}

// The surface is created with only its allocation size set. A null result is checked by
// load_mlmodelc.
iosurface::SurfaceRef make_surface(uint64_t size) {
  return iosurface::create({{iosurface::kAllocSize, Value(size)}});
}

// Steps in order: availability checks, size checks, shared connection, model from the bundle URL
// keyed by the bundle path, compile, optional load, then the record and its surfaces. Returns
// before the record exists have nothing to release; later ones rely on the guard.
AneProgram* load_mlmodelc(const std::string& bundle_path, int32_t in_channels, int32_t in_seq,
                          int32_t out_channels, int32_t out_seq, const std::string& name) {
  if (ane_state() != kAneAvailable) {
    ane_set_error("ane_load_mlmodelc: ANE not available: %s", ane_load_error());
    return nullptr;
  }
  if (!ane_client_available()) {
    ane_set_error("ane_load_mlmodelc: Path B symbols not available");
    return nullptr;
  }
  // Sizes are signed here but widened to unsigned in the layout, so negative values are refused up
  // front.
  if (in_channels < 0 || in_seq < 0 || out_channels < 0 || out_seq < 0) {
    ane_set_error("ane_load_mlmodelc: negative tensor size (input %d x %d, output %d x %d)", in_channels, in_seq,
                  out_channels, out_seq);
    return nullptr;
  }
  const AneClasses& classes = ane_classes();
  Id client = foundation::send(classes.client, selectors::shared_connection()).as_object();
  if (!client) {
    ane_set_error("ane_load_mlmodelc: _ANEClient.sharedConnection returned nil");
    return nullptr;
  }
  Id model = foundation::send(classes.model, selectors::model_at_url(),
                              {Value(foundation::FileUrl{bundle_path}), Value(bundle_path)})
                 .as_object();
  if (!model) {
    ane_set_error("ane_load_mlmodelc: _ANEModel modelAtURL:key: returned nil");
    return nullptr;
  }
  std::string failure;
  // One argument list (model, empty options, kQoS) serves both compile and load.
  const foundation::Args options = {Value(model), Value(Dict{}), Value(kQoS)};
  if (!send_checked(client, selectors::compile_model(), options, &failure)) {
    ane_set_error("ane_load_mlmodelc: compileModel failed: %s", failure.c_str());
    return nullptr;
  }
  // loadModel is sent only when the client implements it; otherwise the program is built after
  // compilation alone.
  if (foundation::responds_to(client, selectors::load_model())) {
    Id error;
    bool loaded = foundation::send(client, selectors::load_model(), options, &error).as_bool();
    // Either a false result or any error object fails the load. "NO" is reported when there is no
    // error object to describe.
    if (!loaded || error) {
      ane_set_error("ane_load_mlmodelc: loadModel failed: %s",
                    error ? foundation::error_description(error).c_str() : "NO");
      return nullptr;
    }
  }

  ProgramUnderConstruction made;
  AneProgram& p = *made.program;
  p.client = client;
  p.client_model = model;
  p.in_channels = in_channels;
  p.out_channels = out_channels;
  p.in_seq = in_seq;
  p.out_seq = out_seq;
  p.name = name;
  uint64_t strides[4] = {0, 0, 0, 0};  // input batch, input plane, output batch, output plane
  read_model_attributes(model, p, strides);
  // Each direction's surface is sized from its channels × seq fp16 rows and the strides the model
  // reported, which may be zero.
  const ClientSurfaceLayout in = client_surface_layout(in_channels, in_seq, strides[0], strides[1]);
  const ClientSurfaceLayout out = client_surface_layout(out_channels, out_seq, strides[2], strides[3]);
  // A zero allocation is client_surface_layout's overflow signal.
  if (in.alloc_size == 0 || out.alloc_size == 0) {
    ane_set_error("ane_load_mlmodelc: the model's strides give a surface of more than 2^64 bytes");
    return nullptr;
  }
  p.input_row_stride = in.row_stride;
  p.input_alloc_size = in.alloc_size;
  p.output_row_stride = out.row_stride;
  p.output_alloc_size = out.alloc_size;
  p.input_surface = make_surface(p.input_alloc_size);
  p.output_surface = make_surface(p.output_alloc_size);
  if (!p.input_surface || !p.output_surface) {
    ane_set_error("ane_load_mlmodelc: IOSurface creation failed");
    return nullptr;
  }
  // Releasing hands the record to the caller and disarms the guard, so the surfaces survive.
  return made.program.release();
}

// Maps the staging surfaces to the model once; later executions reuse the
// wrappers and the request.
bool map_surfaces(AneProgram& p) {
  // Each staging surface gets a wrapper, and one request is built with one input and one output,
  // both at index 0. The client then maps them for the model. The wrappers, the request and
  // surfaces_mapped are stored only on success, so a failed attempt is retried on the next
  // execution.
  const AneClasses& classes = ane_classes();
  auto wrap = [&](iosurface::SurfaceRef surface) {
    Id object = foundation::send(classes.iosurface_object, selectors::alloc()).as_object();
    return foundation::send(object, selectors::init_with_iosurface(), {Value(surface), Value(0), Value(true)})
        .as_object();
  };
  Id input_object = wrap(p.input_surface);
  Id output_object = wrap(p.output_surface);
  if (!input_object || !output_object) {
    ane_set_error("ane_execute_client: _ANEIOSurfaceObject init failed");
    return false;
  }
  Id request = foundation::send(foundation::send(classes.request, selectors::alloc()).as_object(),
                                selectors::init_request(),
                                {Value(Array{Value(input_object)}), Value(Array{Value(0)}),
                                 Value(Array{Value(output_object)}), Value(Array{Value(0)}), Value(), Value(),
                                 Value(), Value(), Value()})
                   .as_object();
  if (!request) {
    ane_set_error("ane_execute_client: _ANERequest init failed");
    return false;
  }
  Id error;
  bool mapped = foundation::send(p.client, selectors::map_iosurfaces(),
                                 {Value(p.client_model), Value(request), Value(true)}, &error)
                    .as_bool();
  if (!mapped || error) {
    ane_set_error("ane_execute_client: mapIOSurfaces failed: %s",
                  error ? foundation::error_description(error).c_str() : "NO");
    return false;
  }
  p.input_object = input_object;
  p.output_object = output_object;
  p.request = request;
  p.surfaces_mapped = true;
  return true;
}

// Copies `rows` rows of `row_bytes` between packed host memory and a surface
// whose rows lie `stride` bytes apart.
void copy_rows(uint8_t* to, size_t to_stride, const uint8_t* from, size_t from_stride, int32_t rows,
               size_t row_bytes) {
  // Each pointer advances by its own stride, so the same routine serves both directions. A row
  // count of zero or less copies nothing.
  for (int32_t i = 0; i < rows; ++i) std::memcpy(to + size_t(i) * to_stride, from + size_t(i) * from_stride, row_bytes);
}

// A per-program mutex keeps concurrent calls on one program from interleaving their staging copies
// and evaluation. Host buffers are packed fp16: channels rows of seq values, with no padding
// between rows.
bool execute_client(AneProgram* program, const void* input, void* output) {
  if (!program || !program->client || !program->client_model || !program->input_surface ||
      !program->output_surface) {
    ane_set_error("ane_execute_client: invalid program");
    return false;
  }
  if (ane_state() != kAneAvailable) {
    ane_set_error("ane_execute_client: ANE not available");
    return false;
  }
  AneProgram& p = *program;
  std::lock_guard<std::mutex> lock(p.client_lock);
  // Packed row sizes are two bytes per fp16 element. For example, in_seq 100 gives 200-byte host
  // rows, which are written 256 bytes apart in a layout with no reported plane stride.
  const size_t in_row_bytes = size_t(p.in_seq) * 2, out_row_bytes = size_t(p.out_seq) * 2;

  // The input surface is locked for writing only while the rows are copied in, and unlocked before
  // evaluation.
  iosurface::lock(p.input_surface, 0);
  copy_rows(static_cast<uint8_t*>(iosurface::base_address(p.input_surface)), p.input_row_stride,
            static_cast<const uint8_t*>(input), in_row_bytes, p.in_channels, in_row_bytes);
  iosurface::unlock(p.input_surface, 0);

  // Mapping happens on the first execution. If it fails, the call returns before evaluating, with
  // the input already staged.
  if (!p.surfaces_mapped && !map_surfaces(p)) return false;
  std::string failure;
  if (!send_checked(p.client, selectors::evaluate_direct(),
                    {Value(p.client_model), Value(Dict{}), Value(p.request), Value(kQoS)}, &failure)) {
    ane_set_error("ane_execute_client: doEvaluateDirect failed: %s", failure.c_str());
    return false;
  }

  // The output surface is locked read-only while its strided rows are gathered back into the
  // packed host buffer.
  iosurface::lock(p.output_surface, iosurface::kLockReadOnly);
  copy_rows(static_cast<uint8_t*>(output), out_row_bytes,
            static_cast<const uint8_t*>(iosurface::base_address(p.output_surface)), p.output_row_stride,
            p.out_channels, out_row_bytes);
  iosurface::unlock(p.output_surface, iosurface::kLockReadOnly);
  return true;
}

}  // namespace

// By default the row stride is seq fp16 bytes rounded up to 64, and the allocation is rows ×
// stride, at least kMinimumSurfaceBytes. Nonzero reported strides override these: batch replaces
// the allocation, plane replaces the row stride. The allocation is then raised to cover rows ×
// max(stride, row bytes). Example: channels 3, seq 40, plane 32768 gives stride 32768 and
// allocation 98304.
ClientSurfaceLayout client_surface_layout(int32_t channels, int32_t seq, uint64_t batch_stride,
                                          uint64_t plane_stride) {
  ClientSurfaceLayout layout;
  const uint64_t rows = uint64_t(std::max(channels, 0));
  layout.row_stride = (uint64_t(std::max(seq, 0)) * 2 + 63) / 64 * 64;
  layout.alloc_size = std::max(layout.row_stride * rows, kMinimumSurfaceBytes);
  if (batch_stride != 0) layout.alloc_size = batch_stride;
  if (plane_stride != 0) layout.row_stride = plane_stride;
  // Whatever was reported, the surface holds every row the copies touch.
  const uint64_t row_bytes = uint64_t(std::max(seq, 0)) * 2;
  uint64_t rows_bytes = 0;
  // If rows × stride does not fit in 64 bits, the allocation is returned as 0, which load_mlmodelc
  // rejects.
  if (__builtin_mul_overflow(std::max(layout.row_stride, row_bytes), rows, &rows_bytes)) {
    layout.alloc_size = 0;  // no surface can hold it
    return layout;
  }
  layout.alloc_size = std::max(layout.alloc_size, rows_bytes);
  return layout;
}

// Exceptions from loading become error text, and the caller gets null.
AneProgram* ane_load_mlmodelc(const std::string& bundle_path, int32_t in_channels, int32_t in_seq,
                              int32_t out_channels, int32_t out_seq, const std::string& name) {
  try {
    return load_mlmodelc(bundle_path, in_channels, in_seq, out_channels, out_seq, name);
  } catch (const std::exception& e) {
    ane_set_error("ane_load_mlmodelc: %s", e.what());
  } catch (...) {
    ane_set_error("ane_load_mlmodelc: unknown exception");
  }
  return nullptr;
}

// Exceptions from execution become error text, and the caller gets false.
bool ane_execute_client(AneProgram* program, const void* input, void* output) {
  try {
    return execute_client(program, input, output);
  } catch (const std::exception& e) {
    ane_set_error("ane_execute_client: %s", e.what());
  } catch (...) {
    ane_set_error("ane_execute_client: unknown exception");
  }
  return false;
}

}  // namespace vorn::runtime
