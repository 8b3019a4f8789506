// One function per area of the module; module.cpp calls them in the order in
// which the module defines its members.
#pragma once

#include <pybind11/pybind11.h>

#include "libvorn.h"

namespace vorn::python {

void bind_queries(pybind11::module_& m);       // available ... cache_size_bytes
void bind_compiled_op(pybind11::module_& m);   // CompiledOp, compile, compile_batch
void bind_array_math(pybind11::module_& m);    // matmul, matmul_f32, softmax, gelu
void bind_graph(pybind11::module_& m);         // Graph, CompiledGraph
void bind_compiled_mil(pybind11::module_& m);  // CompiledMil, compile_mil, compile_mil_with_weights, TensorInfo, load
void bind_onnx(pybind11::module_& m);          // load_onnx, onnx_to_mil
void bind_probe(pybind11::module_& m);         // probe
void bind_constants(pybind11::module_& m);     // op codes and log levels

// A new CompiledMil owning `handle` (released here if that fails): the object
// other binding files hand back for programs they compile.
pybind11::object wrap_compiled_mil(libvorn_mil_t* handle);

}  // namespace vorn::python
