// The graph C API: builder calls on an AneGraph, compilation into a
// GraphExecutable and its execution. No exception leaves these functions.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/opcodes.h"
#include "graph/graph_executable.h"
#include "graph/graph_handles.h"
#include "graph/validation_rules.h"
#include "libvorn.h"
#include "runtime/ane_loader.h"

namespace {

using libvorn::graph::GraphExecutable;
using libvorn::graph::TensorShape;
namespace frame = vorn::frame;

// The four dims returned by default_dims are taken in [N, C, H, S] order.
TensorShape to_tensor_shape(const libvorn_shape_t& shape) {
  const frame::Dims d = frame::default_dims(shape);
  return TensorShape{d[0], d[1], d[2], d[3]};
}

// Runs a builder call, turning any error into "{fn}: {message}" and `failed`.
template <typename F>
int32_t guarded(const char* fn, int32_t failed, F&& call) {
  // On success, the call's own value is returned, such as a new tensor id; only a thrown exception
  // yields `failed`.
  try {
    return call();
  } catch (const std::exception& e) {
    frame::report_error("%s: %s", fn, e.what());
  } catch (...) {
    frame::report_error("%s: unknown error", fn);
  }
  return failed;
}

// -7 with a message naming the array when it is missing or not the tensor's
// size; the tensor ids are matched by position as execute_graph matches them.
bool arrays_fit(const char* fn, const char* side, const GraphExecutable& exe, const std::vector<uint32_t>& ids,
                const void* const* arrays, const size_t* sizes, size_t count) {
  // Stops at the shorter of count and ids; libvorn_graph_execute has already required the counts
  // to match before calling this.
  for (size_t i = 0; i < count && i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    // .at throws for an id missing from the tables; in libvorn_graph_execute that ends as a
    // runtime error.
    const TensorShape& shape = exe.tensor_shapes.at(id);
    const uint64_t needed = exe.tensor_bytes.at(id);
    if (!arrays[i]) {
      frame::report_error("%s: null %s array %zu", fn, side, i);
      return false;
    }
    // The size must equal the tensor's fp16 byte count exactly, so a larger buffer is refused too:
    // a [1, 64, 1, 32] tensor needs 64*32*2 = 4096 bytes.
    if (sizes[i] != needed) {
      frame::report_error("%s: %s %zu has %zu bytes, tensor %u [1, %d, 1, %d] needs %llu", fn, side, i, sizes[i], id,
                          shape.c, shape.s, (unsigned long long)needed);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

LIBVORN_API libvorn_graph_t* libvorn_graph_create(void) {
  // nothrow new returns null instead of throwing, since no exception may leave these functions;
  // the caller gets null plus the message.
  auto* graph = new (std::nothrow) libvorn_graph_t;
  if (!graph) frame::report_error("libvorn_graph_create: out of memory");
  return graph;
}

// Deleting null does nothing, so releasing a null handle is allowed.
LIBVORN_API void libvorn_graph_release(libvorn_graph_t* graph) { delete graph; }

LIBVORN_API int32_t libvorn_graph_add_input(libvorn_graph_t* graph, const char* name, const libvorn_shape_t* shape) {
  const char* fn = "libvorn_graph_add_input";
  if (!graph) {
    frame::report_error("%s: null graph", fn);
    return -1;
  }
  if (!shape) {
    frame::report_error("%s: null shape", fn);
    return -1;
  }
  // A null name is passed as an empty string; the result is the new tensor's id, or -1 when
  // anything throws.
  return guarded(fn, -1, [&] { return int32_t(graph->add_input(name ? name : "", to_tensor_shape(*shape))); });
}

LIBVORN_API int32_t libvorn_graph_add_op(libvorn_graph_t* graph, int32_t op, const uint32_t* input_ids,
                                         uint32_t n_inputs, const libvorn_shape_t* shape, const void* weights,
                                         size_t weight_bytes) {
  const char* fn = "libvorn_graph_add_op";
  if (!graph) {
    frame::report_error("%s: null graph", fn);
    return -1;
  }
  // A null input_ids is accepted only with n_inputs 0, which gives a node with no inputs.
  if (!input_ids && n_inputs > 0) {
    frame::report_error("%s: null input_ids", fn);
    return -1;
  }
  if (!shape) {
    frame::report_error("%s: null shape", fn);
    return -1;
  }
  return guarded(fn, -1, [&] {
    // The ids are copied out of the caller's array; add_op then checks each one against the tensor
    // count.
    std::vector<uint32_t> ids(input_ids, input_ids + n_inputs);
    return int32_t(graph->add_op(op, std::move(ids), to_tensor_shape(*shape), weights, weight_bytes));
  });
}

LIBVORN_API int32_t libvorn_graph_add_pwl_activation(libvorn_graph_t* graph, int32_t input_id,
                                                     const libvorn_shape_t* shape, const float* samples,
                                                     uint32_t n_samples, float x_min, float x_max) {
  const char* fn = "libvorn_graph_add_pwl_activation";
  if (!graph) {
    frame::report_error("%s: null graph", fn);
    return -1;
  }
  // At least two samples are required; the bounds are then checked by pwl_bounds_problem, and any
  // non-empty text it returns becomes the message.
  if (!samples || n_samples < 2) {
    frame::report_error("%s: need at least 2 sample points", fn);
    return -1;
  }
  if (!shape) {
    frame::report_error("%s: null shape", fn);
    return -1;
  }
  const std::string bounds = libvorn::graph::pwl_bounds_problem(x_min, x_max);
  if (!bounds.empty()) {
    frame::report_error("%s: %s", fn, bounds.c_str());
    return -1;
  }
  return guarded(fn, -1, [&] {
    // The values are packed as x_min, x_max and then the samples, which is the order the
    // PWL_ACTIVATION generator unpacks; 4 samples give 6 floats, or 24 bytes.
    std::vector<float> values{x_min, x_max};
    values.insert(values.end(), samples, samples + n_samples);
    // input_id is converted to unsigned, so a negative id becomes a large one that add_op rejects
    // as out of range.
    return int32_t(graph->add_op(int32_t(frame::OpCode::PWL_ACTIVATION), {uint32_t(input_id)},
                                 to_tensor_shape(*shape), values.data(), values.size() * sizeof(float)));
  });
}

LIBVORN_API int32_t libvorn_graph_mark_output(libvorn_graph_t* graph, uint32_t tensor_id, const char* name) {
  const char* fn = "libvorn_graph_mark_output";
  if (!graph) {
    frame::report_error("%s: null graph", fn);
    return LIBVORN_ERR_INVALID;
  }
  return guarded(fn, LIBVORN_ERR_INVALID, [&] {
    graph->mark_output(tensor_id, name ? name : "");
    return LIBVORN_OK;
  });
}

LIBVORN_API libvorn_compiled_graph_t* libvorn_graph_compile(libvorn_graph_t* graph) {
  const char* fn = "libvorn_graph_compile";
  if (!graph) {
    frame::report_error("%s: null graph", fn);
    return nullptr;
  }
  std::string reason;
  // compile_graph reports nothing itself; its reason text is folded into this function's single
  // message.
  std::unique_ptr<GraphExecutable> executable = libvorn::graph::compile_graph(*graph, &reason);
  if (!executable) {
    frame::report_error("%s: compilation failed: %s", fn, reason.c_str());
    return nullptr;
  }
  // The executable exists before the handle is allocated, so if that allocation fails, the
  // unique_ptr frees the executable on return.
  auto* compiled = new (std::nothrow) libvorn_compiled_graph_t;
  if (!compiled) {
    frame::report_error("%s: out of memory", fn);
    return nullptr;
  }
  compiled->executable = std::move(executable);
  return compiled;
}

LIBVORN_API void libvorn_compiled_graph_release(libvorn_compiled_graph_t* compiled) { delete compiled; }

LIBVORN_API int32_t libvorn_graph_execute(libvorn_compiled_graph_t* compiled, const void* const* inputs,
                                          const size_t* input_sizes, size_t n_inputs, void* const* outputs,
                                          const size_t* output_sizes, size_t n_outputs) {
  const char* fn = "libvorn_graph_execute";
  if (!compiled || !compiled->executable) {
    frame::report_error("%s: null compiled graph", fn);
    return LIBVORN_ERR_INVALID;
  }
  // Null arrays are an error only when their count is non-zero, so a graph with no outputs may
  // pass null for them.
  if (n_inputs > 0 && (!inputs || !input_sizes)) {
    frame::report_error("%s: null input arrays", fn);
    return LIBVORN_ERR_INVALID;
  }
  if (n_outputs > 0 && (!outputs || !output_sizes)) {
    frame::report_error("%s: null output arrays", fn);
    return LIBVORN_ERR_INVALID;
  }
  try {
    GraphExecutable& exe = *compiled->executable;
    // A wrong count is the caller's: said as such, not as a failed execution
    // carrying whatever runtime text an earlier failure left.
    if (n_inputs != exe.inputs.size() || n_outputs != exe.outputs.size()) {
      // The input count is checked first, so when both counts are wrong only the inputs are named.
      const bool in = n_inputs != exe.inputs.size();
      frame::report_error("%s: %zu %s given, the graph has %zu", fn, in ? n_inputs : n_outputs,
                          in ? "inputs" : "outputs", in ? exe.inputs.size() : exe.outputs.size());
      return LIBVORN_ERR_INVALID;
    }
    // Every pointer and size is checked before any data moves, so a bad output buffer is found
    // before the inputs are staged.
    if (!arrays_fit(fn, "input", exe, exe.inputs, inputs, input_sizes, n_inputs) ||
        !arrays_fit(fn, "output", exe, exe.outputs, outputs, output_sizes, n_outputs)) {
      return LIBVORN_ERR_INVALID;
    }
    // Only the pointer and size arrays are copied into vectors; the caller's buffers are used in
    // place.
    std::vector<const void*> in(inputs, inputs + n_inputs);
    std::vector<size_t> in_sizes(input_sizes, input_sizes + n_inputs);
    std::vector<void*> out(outputs, outputs + n_outputs);
    std::vector<size_t> out_sizes(output_sizes, output_sizes + n_outputs);
    // A false result, or any exception from execute_graph or the table lookups, falls through to
    // the runtime error report below.
    if (libvorn::graph::execute_graph(exe, in, in_sizes, out, out_sizes)) return LIBVORN_OK;
  } catch (...) {
  }
  // The runtime's last recorded error is appended when it is non-empty; otherwise the message says
  // only that execution failed.
  const char* reason = vorn::runtime::ane_last_error();
  if (reason && reason[0]) {
    frame::report_error("%s: execution failed: %s", fn, reason);
  } else {
    frame::report_error("%s: execution failed", fn);
  }
  return LIBVORN_ERR_RUNTIME;
}

LIBVORN_API int32_t libvorn_compiled_graph_output_count(const libvorn_compiled_graph_t* compiled) {
  if (!compiled || !compiled->executable) {
    frame::report_error("libvorn_compiled_graph_output_count: null compiled graph");
    return LIBVORN_ERR_INVALID;
  }
  // A count is never negative, so it cannot be mistaken for the negative error code returned
  // above.
  return int32_t(compiled->executable->outputs.size());
}

LIBVORN_API int32_t libvorn_compiled_graph_output_shape(const libvorn_compiled_graph_t* compiled, size_t index,
                                                        libvorn_shape_t* shape) {
  const char* fn = "libvorn_compiled_graph_output_shape";
  if (!compiled || !compiled->executable) {
    frame::report_error("%s: null compiled graph", fn);
    return LIBVORN_ERR_INVALID;
  }
  if (!shape) {
    frame::report_error("%s: null shape", fn);
    return LIBVORN_ERR_INVALID;
  }
  const GraphExecutable& exe = *compiled->executable;
  if (index >= exe.outputs.size()) {
    frame::report_error("%s: output index %zu is out of range (graph has %zu outputs)", fn, index, exe.outputs.size());
    return LIBVORN_ERR_INVALID;
  }
  // Index i selects the i-th marked output; the shape is returned with four dims in [N, C, H, S]
  // order.
  const TensorShape& s = exe.tensor_shapes.at(exe.outputs[index]);
  *shape = libvorn_shape_t{{s.n, s.c, s.h, s.s}, 4};
  return LIBVORN_OK;
}

}  // extern "C"
