// CompiledMil and the functions that make it: raw MIL programs of the caller's own.
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "conversions.h"
#include "named_tensors.h"

namespace vorn::python {
namespace {

// The class docstring that help(vorn.CompiledMil) shows. Its example passes one 32 x 32 float16
// array and asks for 32 * 32 = 1024 output elements, so run returns a single flat float16 array of
// 1024 values.
constexpr const char* kCompiledMilDoc = R"(
Compiled raw MIL program. Call .run() to execute.

Example — probe relu::

    import vorn
    import numpy as np

    mil = '''
    program(1.3)
    [buildInfo = dict<string, string>({"coremlc-component-MIL", "3510.2.1"},
     {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""},
     {"coremltools-version", "9.0"})]
    {
        func main<ios18>(tensor<fp16, [1,32,1,32]> a_input0) {
            tensor<fp16, [1,32,1,32]> z_output0 =
                relu(x=a_input0)[name=string("z_output0")];
        } -> (z_output0);
    }
    '''
    prog  = vorn.compile_mil(mil)
    x     = np.random.randn(32, 32).astype(np.float16)
    (out,) = prog.run([x], [32 * 32])

Use vorn.probe for a higher-level interface.
)";

// Owns one compiled MIL handle and releases it when the Python object goes away. tensors_ is built
// from the same handle and serves the name-based inputs, outputs and predict.
class PyMilProgram {
 public:
  // Takes ownership of handle. If building tensors_ throws, this object's destructor never runs
  // and the handle is not released here, which is why wrap_compiled_mil releases it in that case.
  explicit PyMilProgram(libvorn_mil_t* handle) : handle_(handle), tensors_(handle) {}
  // Copying is refused because two objects would then release the same handle twice.
  PyMilProgram(const PyMilProgram&) = delete;
  PyMilProgram& operator=(const PyMilProgram&) = delete;
  ~PyMilProgram() { libvorn_mil_release(handle_); }

  // Buffers converts the inputs and allocates the outputs while the interpreter lock is still
  // held; only the library call runs without it. output_sizes counts fp16 elements, so [1024]
  // yields one float16 array of 1024 values (2048 bytes) that the library fills in place.
  py::list run(const std::vector<py::array>& inputs, const std::vector<size_t>& output_sizes) {
    Buffers b(inputs, output_sizes, tensors_);
    const int status = without_gil([&] {
      // The typed call is chosen as soon as one input stayed float32, because only that call takes
      // a type per input. The last argument is null because run wants no counters.
      if (b.any_float32) {
        return libvorn_mil_execute_typed(handle_, b.input_data(), b.input_types(), b.input_bytes(), b.inputs.size(),
                                         b.output_data(), b.output_bytes(), b.outputs.size(), nullptr);
      }
      // Every input is fp16 here, so the untyped call needs no type array.
      return libvorn_mil_execute(handle_, b.input_data(), b.input_bytes(), b.inputs.size(), b.output_data(),
                                 b.output_bytes(), b.outputs.size());
    });
    // The message ends with the library's last error, read after the call on this same thread.
    if (status != LIBVORN_OK) raise_runtime("mil execute failed: ");
    return b.output_list();
  }

  // Works like run, but both paths hand the library &stats. The typed path reaches the counters
  // through its last argument, so float32 inputs still get statistics.
  py::tuple run_stats(const std::vector<py::array>& inputs, const std::vector<size_t>& output_sizes) {
    Buffers b(inputs, output_sizes, tensors_);
    // Zero-initialised, so any field the library leaves unwritten reads as 0 (and available as
    // False).
    libvorn_mil_stats_t stats{};
    const int status = without_gil([&] {
      if (b.any_float32) {
        return libvorn_mil_execute_typed(handle_, b.input_data(), b.input_types(), b.input_bytes(), b.inputs.size(),
                                         b.output_data(), b.output_bytes(), b.outputs.size(), &stats);
      }
      return libvorn_mil_execute_stats(handle_, b.input_data(), b.input_bytes(), b.inputs.size(), b.output_data(),
                                       b.output_bytes(), b.outputs.size(), &stats);
    });
    if (status != LIBVORN_OK) raise_runtime("mil execute_stats failed: ");
    // The dict keys match the stats fields one for one. The float fields are widened to double and
    // available becomes a bool.
    py::dict d;
    d["ane_bw_utilization"] = double(stats.ane_bw_utilization);
    d["avg_bw_state"] = double(stats.avg_bw_state);
    d["peak_bw_state"] = stats.peak_bw_state;
    d["ane_energy_units"] = stats.ane_energy_units;
    d["throttle_ns"] = stats.throttle_ns;
    d["available"] = stats.available != 0;
    return py::make_tuple(b.output_list(), d);
  }

  // Only a return of exactly 1 counts as a spill; 0 and any other value give False.
  bool sram_spill() const { return libvorn_mil_sram_spill(handle_) == 1; }

  py::list inputs() const { return tensors_.inputs(); }
  py::list outputs() const { return tensors_.outputs(); }
  // The handle is passed along so that NamedTensors can run the program itself.
  py::dict predict(py::handle given, const py::kwargs& keywords) {
    return tensors_.predict(handle_, given, keywords);
  }

  void save(const py::object& folder) {
    // os.fspath lets a pathlib.Path be passed as well as a str.
    const std::string path = py::str(py::module_::import("os").attr("fspath")(folder));
    const int status = without_gil([&] { return libvorn_mil_save(handle_, path.c_str()); });
    if (status != LIBVORN_OK) raise_runtime("save failed: ");
  }

 private:
  // The inputs (float32 or fp16) and the new outputs with the pointer, type
  // and byte-length arrays the C call takes (null for an empty side). Float32
  // inputs go through the typed call, which rounds them to fp16 straight into
  // the engine's buffers; fp16 inputs alone take the plain call.
  struct Buffers {
    // Set when at least one input kept float32, which selects the typed execute call.
    bool any_float32 = false;
    // Holding the converted inputs here keeps their data alive until the call returns. outputs
    // holds the new fp16 arrays that the library writes and run returns.
    std::vector<py::array> inputs, outputs;
    // These vectors run parallel to inputs and outputs, one entry per array at the same index.
    std::vector<const void*> in_ptr;
    std::vector<void*> out_ptr;
    std::vector<int32_t> in_type;
    std::vector<size_t> in_len, out_len;

    // inputs.size() is the position of the input being converted, so it is what reads_fp16 is
    // asked about. Only inputs it allows may stay float32 through to_engine_input.
    Buffers(const std::vector<py::array>& given, const std::vector<size_t>& sizes, const NamedTensors& declared) {
      for (const py::array& x : given) {
        // Inputs of another declared type get fp16 bytes as well, as always.
        EngineInput input = declared.reads_fp16(inputs.size()) ? to_engine_input(x) : EngineInput{to_fp16(x)};
        inputs.push_back(std::move(input.array));
        in_type.push_back(input.dtype);
        any_float32 = any_float32 || input.dtype == LIBVORN_DTYPE_FP32;
        // The pointer refers to the NumPy buffer, not to the py::array handle, so later push_back
        // reallocations of the vector do not invalidate it.
        in_ptr.push_back(inputs.back().data());
        in_len.push_back(byte_length(inputs.back()));
      }
      for (size_t n : sizes) {
        // n = 0 gives an empty array whose byte length is 0.
        outputs.push_back(empty_fp16(n));
        out_ptr.push_back(outputs.back().mutable_data());
        // Two bytes per fp16 element: 1024 elements give 2048 bytes.
        out_len.push_back(2 * n);
      }
    }
    const void* const* input_data() const { return in_ptr.empty() ? nullptr : in_ptr.data(); }
    const int32_t* input_types() const { return in_type.empty() ? nullptr : in_type.data(); }
    const size_t* input_bytes() const { return in_len.empty() ? nullptr : in_len.data(); }
    void* const* output_data() const { return out_ptr.empty() ? nullptr : out_ptr.data(); }
    const size_t* output_bytes() const { return out_len.empty() ? nullptr : out_len.data(); }
    // The returned list holds the very arrays the library wrote into; no copy is made.
    py::list output_list() const {
      py::list list;
      for (const py::array& a : outputs) list.append(a);
      return list;
    }
  };

  libvorn_mil_t* handle_;
  NamedTensors tensors_;
};

// names, data and sizes are parallel, and names.size() is the count passed. The pointers belong to
// the caller's strings and arrays, which must stay alive until the call returns.
py::object compile(const std::string& text, const std::vector<const char*>& names,
                   const std::vector<const void*>& data, const std::vector<size_t>& sizes) {
  // The library takes C text, which would end at the NUL and compile a part.
  if (const size_t nul = text.find('\0'); nul != std::string::npos)
    throw py::value_error("mil_text holds a NUL character at offset " + std::to_string(nul));
  // A null handle means failure; the reason is left in the library's last error.
  libvorn_mil_t* handle = without_gil([&] {
    return libvorn_mil_compile(text.c_str(), names.empty() ? nullptr : names.data(),
                               data.empty() ? nullptr : data.data(), sizes.empty() ? nullptr : sizes.data(),
                               names.size());
  });
  if (!handle) raise_runtime("mil compile failed: ");
  // From here on, the CompiledMil object owns the handle.
  return wrap_compiled_mil(handle);
}

py::object load(const py::object& folder) {
  const std::string path = py::str(py::module_::import("os").attr("fspath")(folder));
  // A path is resolved as in save, so a folder that save wrote loads back here.
  libvorn_mil_t* handle = without_gil([&] { return libvorn_mil_load(path.c_str()); });
  if (!handle) raise_runtime("load failed: ");
  return wrap_compiled_mil(handle);
}

}  // namespace

// Used by other binding files as well, for every compiled program they return as a CompiledMil.
py::object wrap_compiled_mil(libvorn_mil_t* handle) {
  std::unique_ptr<PyMilProgram> program;
  try {
    // If the allocation or NamedTensors construction throws, no object has taken the handle yet.
    program = std::make_unique<PyMilProgram>(handle);
  } catch (...) {
    libvorn_mil_release(handle);  // no object took it over
    throw;
  }
  // The unique_ptr's ownership passes to the new Python object, whose destructor releases the
  // handle.
  return py::cast(std::move(program));
}

void bind_compiled_mil(py::module_& m) {
  py::class_<PyMilProgram>(m, "CompiledMil", kCompiledMilDoc)
      .def("run", &PyMilProgram::run, py::arg("inputs"), py::arg("output_sizes"), R"(Execute the MIL program.

Args:
    inputs:       List of numpy arrays (any dtype; converted to float16).
    output_sizes: List of output sizes in fp16 ELEMENTS (not bytes).

Returns:
    List of np.float16 ndarrays, one per output.

Raises:
    RuntimeError on ANE dispatch failure.
)")
      .def("run_stats", &PyMilProgram::run_stats, py::arg("inputs"), py::arg("output_sizes"),
           R"(Execute and return IOReport hardware counters.

Returns:
    (outputs, stats) where outputs is a list of np.float16 arrays and
    stats is a dict with keys: ane_bw_utilization (float, 0–1),
    avg_bw_state (float), peak_bw_state (int), ane_energy_units (int),
    throttle_ns (int), available (bool).
)")
      .def_property_readonly(
          "sram_spill", &PyMilProgram::sram_spill,
          R"(True if the compiled program requires DRAM-backed intermediate buffers (SRAM spill). Always False for single-op programs.)")
      .def_property_readonly("inputs", &PyMilProgram::inputs,
                             R"(The program's inputs in the order it declares them: a list of
vorn.TensorInfo records (name, shape tuple, NumPy dtype).)")
      .def_property_readonly("outputs", &PyMilProgram::outputs,
                             R"(The program's outputs in the order its return list names them: a list
of vorn.TensorInfo records (name, shape tuple, NumPy dtype).)")
      .def("predict", &PyMilProgram::predict, py::arg("inputs") = py::none(), R"(Run the program with its inputs by name.

Args:
    inputs: Dict of input name -> array (keyword arguments work too). Each
            array has the input's declared shape and is converted to its
            declared dtype (float32 to float16, int64 to int32, ...).

Returns:
    Dict of output name -> array of the declared shape and dtype.

Raises:
    ValueError for a missing, unexpected or wrongly shaped input.
    TypeError for an array whose dtype does not convert (float to int).
    RuntimeError when the run fails.
)")
      .def("save", &PyMilProgram::save, py::arg("folder"), R"(Write the program as a model folder: model.mil and weights/.

The folder is created unless it exists; vorn.load(folder) compiles it again.

Raises:
    RuntimeError when the folder cannot be written.
)");

  m.def(
      "compile_mil", [](const std::string& mil_text) { return compile(mil_text, {}, {}, {}); },
      py::arg("mil_text"), R"(Compile a raw MIL program (no external weights).

Args:
    mil_text: UTF-8 MIL source text.

Returns:
    CompiledMil handle ready for .run().

Raises:
    RuntimeError if ANE is unavailable or compilation fails.
    Use vorn.last_error() for details.
)");

  m.def(
      "compile_mil_with_weights",
      [](const std::string& mil_text, const py::dict& weights) {
        // names and arrays keep the key strings and converted weights alive until compile has
        // returned.
        std::vector<std::string> names;
        std::vector<py::array> arrays;
        names.reserve(weights.size());
        arrays.reserve(weights.size());
        for (auto item : weights) {
          // py::str turns each key into its string form, so any key type is accepted.
          names.push_back(py::str(item.first));
          // Each value is converted to fp16; a native contiguous float32 array takes the F16C fast
          // path.
          arrays.push_back(to_fp16(item.second));
        }
        std::vector<const char*> name_ptr;
        std::vector<const void*> data;
        std::vector<size_t> sizes;
        // Pointers are taken only in this second loop, after both vectors are complete, so no
        // later growth can move a short string's inline buffer from under c_str.
        for (size_t i = 0; i < names.size(); ++i) {
          name_ptr.push_back(names[i].c_str());
          data.push_back(arrays[i].data());
          sizes.push_back(byte_length(arrays[i]));
        }
        return compile(mil_text, name_ptr, data, sizes);
      },
      py::arg("mil_text"), py::arg("weights"), R"(Compile a raw MIL program with external weight files.

Args:
    mil_text: UTF-8 MIL source text.
    weights:  Dict mapping filename (str) → np.float16 array.
              Filenames must match the file() references in the MIL.

Returns:
    CompiledMil handle ready for .run().

Raises:
    RuntimeError if ANE is unavailable or compilation fails.
)");

  // TensorInfo is bound here, between compile_mil_with_weights and load, following the order in
  // which the module defines its members.
  bind_tensor_info(m);
  m.def("load", &load, py::arg("folder"), R"(Load and compile a model folder written by CompiledMil.save.

A model folder holds model.mil and weights/ with the weight files the text
names through "@model_path/weights/...".

Returns:
    CompiledMil, with .inputs, .outputs and .predict().

Raises:
    RuntimeError when a file is missing, a weight path leaves the folder or a
    weight file is malformed, or compilation fails.
)");
}

}  // namespace vorn::python
