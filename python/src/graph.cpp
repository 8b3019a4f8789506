// Graph (the builder) and CompiledGraph (what it compiles into).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

using Dims = std::vector<int64_t>;

// The Graph docstring. Its MATMUL takes 512 input channels to 256 output channels, so
// check_matmul_weights expects W of shape (512, 256).
constexpr const char* kGraphDoc = R"(
Mutable graph builder.

Example::

    g = vorn.Graph()
    x = g.add_input("x", [1, 512, 1, 128])
    t = g.add_op(vorn.MATMUL, [x], [1, 256, 1, 128], weights=W)
    t = g.add_op(vorn.GELU,   [t], [1, 256, 1, 128])
    g.mark_output(t)
    cg = g.compile()
)";

// The CompiledGraph docstring. A single output comes back as a bare array and several as a list,
// as call returns them.
constexpr const char* kCompiledGraphDoc = R"(
Compiled ANE graph. Call with numpy arrays to run inference.

Single-input / single-output::

    out = cg(x)           # x: np.float16, shape matches graph input

Multi-input::

    out = cg([a, b])      # list of np.float16 arrays

For multi-output graphs, call set_output_shapes() first::

    cg.set_output_shapes([[1, 256, 1, 128], [1, 128, 1, 128]])
    a, b = cg(x)
)";

// Returns the product of the dims, with INT64_MAX on overflow and 1 for an empty list. [1, 256, 1,
// 128] gives 32768.
int64_t elements(const Dims& dims) {
  int64_t n = 1;
  for (int64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return INT64_MAX;
  return n;
}

// Owns one compiled graph handle. It keeps the input shapes that Graph recorded at compile time
// and the output shapes the library reports, and checks every call against them.
class PyCompiledGraph {
 public:
  // Output shapes are read once here, four dims each; later calls never ask the library again. A
  // count of 0 or less leaves the graph with no outputs.
  PyCompiledGraph(libvorn_compiled_graph_t* handle, std::vector<Dims> input_shapes)
      : handle_(handle), input_shapes_(std::move(input_shapes)) {
    const int32_t count = libvorn_compiled_graph_output_count(handle_);
    for (int32_t j = 0; j < count; ++j) {
      libvorn_shape_t shape{};
      libvorn_compiled_graph_output_shape(handle_, size_t(j), &shape);
      output_shapes_.emplace_back(shape.dims, shape.dims + 4);
    }
  }
  PyCompiledGraph(const PyCompiledGraph&) = delete;
  PyCompiledGraph& operator=(const PyCompiledGraph&) = delete;
  ~PyCompiledGraph() { libvorn_compiled_graph_release(handle_); }

  // A list or tuple holds one input per element; anything else, such as a single ndarray of any
  // shape, is one input. The order is convert, check counts, allocate outputs, then execute
  // without the interpreter lock.
  py::object call(py::handle given) {
    std::vector<py::array> inputs;
    if (py::isinstance<py::list>(given) || py::isinstance<py::tuple>(given)) {
      for (py::handle x : given) inputs.push_back(to_fp16(x));
    } else {
      inputs.push_back(to_fp16(given));
    }
    // The counts are checked before outputs are allocated or the library is called.
    check_inputs(inputs);
    std::vector<py::array> outputs = allocate_outputs();

    // The pointer arrays are built only after every conversion, from arrays that inputs and
    // outputs keep alive through the call.
    std::vector<const void*> in_ptr;
    std::vector<size_t> in_len;
    for (const py::array& a : inputs) {
      in_ptr.push_back(a.data());
      in_len.push_back(byte_length(a));
    }
    std::vector<void*> out_ptr;
    std::vector<size_t> out_len;
    for (py::array& a : outputs) {
      out_ptr.push_back(a.mutable_data());
      out_len.push_back(byte_length(a));
    }
    const int32_t status = without_gil_locked(mutex_, [&] {
      return libvorn_graph_execute(handle_, in_ptr.data(), in_len.data(), in_ptr.size(), out_ptr.data(),
                                   out_len.data(), out_ptr.size());
    });
    if (status != LIBVORN_OK) raise_runtime("graph execute failed: ");
    // A single-output graph returns its array directly, not wrapped in a list.
    if (outputs.size() == 1) return std::move(outputs[0]);
    py::list list;
    for (const py::array& a : outputs) list.append(a);
    return std::move(list);
  }

  std::string dot() {
    // The text lives in the handle until the next call, so copy it under the lock.
    std::string text;
    // The library call and the copy both happen while mutex_ is held, so another thread's dot call
    // cannot replace the text before it is copied.
    const bool ok = without_gil_locked(mutex_, [&] {
      const char* dot = libvorn_compiled_graph_dot(handle_);
      if (dot) text = dot;
      return dot != nullptr;
    });
    if (!ok) raise_runtime("graph dot failed: ");
    return text;
  }

  // Only stores the shapes; they are checked at the next call in allocate_outputs. An empty list
  // returns the graph to flat outputs.
  void set_output_shapes(const std::vector<std::vector<int>>& shapes) {
    expected_.clear();
    for (const std::vector<int>& shape : shapes) expected_.emplace_back(shape.begin(), shape.end());
  }

 private:
  // The library copies each graph input and output whole, so an array of
  // another size would be read or written past its end: refuse it here.
  void check_inputs(const std::vector<py::array>& inputs) const {
    // The input count must match the number of add_input calls made before compile.
    if (inputs.size() != input_shapes_.size())
      throw py::value_error("graph takes " + std::to_string(input_shapes_.size()) + " inputs, got " +
                            std::to_string(inputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i) {
      // The expected count is the product of the input's declared shape, for example 32768 for [1,
      // 256, 1, 128].
      const size_t expected = size_t(elements(input_shapes_[i]));
      if (size_t(inputs[i].size()) == expected) continue;  // the message is built only when needed
      const std::string what = "graph input " + std::to_string(i) + " of shape " + shape_text(input_shapes_[i]);
      check_elements(what.c_str(), size_t(inputs[i].size()), expected);
    }
  }

  // One array per graph output: of the stored shape when shapes were set,
  // flat with the output's own element count otherwise.
  std::vector<py::array> allocate_outputs() const {
    std::vector<py::array> outputs;
    if (expected_.empty()) {
      // Each flat output holds the element count of its library-reported shape.
      for (const Dims& real : output_shapes_) outputs.push_back(empty_fp16(size_t(elements(real))));
      return outputs;
    }
    // A count mismatch raises at call time, not in set_output_shapes.
    if (expected_.size() != output_shapes_.size())
      throw py::value_error("set_output_shapes gave " + std::to_string(expected_.size()) +
                            " shapes, the graph has " + std::to_string(output_shapes_.size()) + " outputs");
    for (size_t j = 0; j < expected_.size(); ++j) {
      const Dims& shape = expected_[j];
      for (int64_t d : shape)
        if (d < 0) throw py::value_error("output shape " + shape_text(shape) + " has a negative dimension");
      const std::string what = "graph output " + std::to_string(j) + " of shape " +
                               shape_text(output_shapes_[j]) + " set as " + shape_text(shape);
      // Only the element counts must agree. A library shape [1, 256, 1, 128] set as [256, 128]
      // passes (32768 each) and yields a (256, 128) array.
      check_elements(what.c_str(), size_t(elements(shape)), size_t(elements(output_shapes_[j])));
      outputs.push_back(empty_fp16(std::vector<py::ssize_t>(shape.begin(), shape.end())));
    }
    return outputs;
  }

  libvorn_compiled_graph_t* handle_;
  std::mutex mutex_;  // one execution at a time: the group buffers are shared
  std::vector<Dims> input_shapes_;
  std::vector<Dims> output_shapes_;  // as the library reports them
  std::vector<Dims> expected_;       // as set_output_shapes gave them
};

// The mutable builder. Besides the library handle it records shapes locally: input shapes for
// CompiledGraph's checks and tensor shapes for the MATMUL weight-layout check.
class PyGraph {
  // Every library call on the graph goes through here.
  template <class Call>
  auto locked(Call&& call) {
    return without_gil_locked(mutex_, std::forward<Call>(call));
  }

 public:
  PyGraph() : handle_(libvorn_graph_create()) {
    // A null handle from create is reported as an allocation failure; the library's last error is
    // not consulted.
    if (!handle_) throw std::runtime_error("libvorn_graph_create failed (OOM)");
  }
  PyGraph(const PyGraph&) = delete;
  PyGraph& operator=(const PyGraph&) = delete;
  ~PyGraph() { libvorn_graph_release(handle_); }

  int32_t add_input(const std::string& name, const std::vector<int>& dims) {
    const libvorn_shape_t shape = to_shape(dims);
    const int32_t id = locked([&] { return libvorn_graph_add_input(handle_, name.c_str(), &shape); });
    // A return of -1 raises ValueError with the library's reason, and nothing is recorded.
    if (id == -1) raise_value("add_input failed: ");
    // Shapes are recorded only after the library accepts the input, so these vectors grow only on
    // success.
    input_shapes_.emplace_back(dims.begin(), dims.end());
    tensor_shapes_.emplace_back(dims.begin(), dims.end());
    return id;
  }

  int32_t add_op(int32_t op, const std::vector<uint32_t>& inputs, const std::vector<int>& dims,
                 py::handle weights) {
    const libvorn_shape_t shape = to_shape(dims);
    // The layout check runs before any weight conversion or library call.
    if (op == LIBVORN_OP_MATMUL) check_matmul_weights(inputs, dims, weights);
    // op_weights picks the weight dtype by op: int32, float32 or fp16.
    const Weights w = op_weights(op, weights);
    const int32_t id = locked([&] {
      return libvorn_graph_add_op(handle_, op, inputs.empty() ? nullptr : inputs.data(), uint32_t(inputs.size()),
                                  &shape, w.data, w.bytes);
    });
    // As with add_input, the shape is recorded only on success.
    if (id == -1) raise_value("add_op failed: ");
    tensor_shapes_.emplace_back(dims.begin(), dims.end());
    return id;
  }

  int32_t add_pwl_activation(int32_t input_id, const std::vector<int>& dims, float x_min, float x_max,
                             const py::array& samples) {
    // samples is converted to contiguous float32, and its element count is passed as the number of
    // samples.
    const py::array values = to_fp32(samples);
    const libvorn_shape_t shape = to_shape(dims);
    const auto* data = static_cast<const float*>(values.data());
    const int32_t id = locked([&] {
      return libvorn_graph_add_pwl_activation(handle_, input_id, &shape, data, uint32_t(values.size()), x_min,
                                              x_max);
    });
    if (id == -1) raise_value("add_pwl_activation failed: ");
    return id;
  }

  void mark_output(uint32_t tensor_id, const std::string& name) {
    const int32_t status =
        locked([&] { return libvorn_graph_mark_output(handle_, tensor_id, name.empty() ? nullptr : name.c_str()); });
    if (status != LIBVORN_OK) raise_value("mark_output failed: ");
  }

  std::unique_ptr<PyCompiledGraph> compile() {
    // The graph stays usable after compile, and each compile makes a new handle.
    libvorn_compiled_graph_t* compiled = locked([&] { return libvorn_graph_compile(handle_); });
    if (!compiled) raise_runtime("graph compile failed: ");
    // The compiled graph gets its own copy of the input shapes, so later add_input calls do not
    // change it.
    return std::make_unique<PyCompiledGraph>(compiled, input_shapes_);
  }

 private:
  // Weights are fp16 except where the operation reads another type:
  // PIXEL_SHUFFLE's upscale factor is an int32 and PWL_ACTIVATION's domain and
  // samples are float32, so those arrays keep their bytes in that type.
  // The library takes MATMUL weights as C_in x C_out values in that order and
  // can only check their count, so an (out, in) matrix (PyTorch's layout)
  // would pass with its values misread. A 2-D array's shape says which it is.
  void check_matmul_weights(const std::vector<uint32_t>& inputs, const std::vector<int>& dims,
                            py::handle weights) const {
    // The check is skipped when weights is not an ndarray (a list, say), when there are no inputs,
    // when the first input's id has no recorded shape, or when the output has fewer than two dims.
    // In those cases only the library's count check applies.
    if (!py::isinstance<py::array>(weights) || inputs.empty() || inputs[0] >= tensor_shapes_.size() ||
        dims.size() < 2)
      return;
    const py::array w = py::reinterpret_borrow<py::array>(weights);
    const Dims& in = tensor_shapes_[inputs[0]];
    if (w.ndim() != 2 || in.size() < 2) return;
    // C_in is dim 1 of the first input and C_out is dim 1 of the output. Input [1, 512, 1, 128]
    // with output [1, 256, 1, 128] expects (512, 256); a (256, 512) array also gets the transpose
    // hint.
    const int64_t c_in = in[1], c_out = dims[1];
    if (w.shape(0) == c_in && w.shape(1) == c_out) return;
    std::string message = "add_op failed: MATMUL weights have shape (" + std::to_string(w.shape(0)) + ", " +
                          std::to_string(w.shape(1)) + "), expected (C_in, C_out) = (" + std::to_string(c_in) +
                          ", " + std::to_string(c_out) + ")";
    if (w.shape(0) == c_out && w.shape(1) == c_in) message += "; pass the transpose of an (out, in) matrix";
    throw py::value_error(message);
  }

  static Weights op_weights(int32_t op, py::handle weights) {
    if (weights.is_none()) return {};
    // Converted to contiguous int32 whatever the given dtype, with its bytes passed unchanged.
    if (op == LIBVORN_OP_PIXEL_SHUFFLE) {
      py::module_ np = py::module_::import("numpy");
      return to_raw_weights(np.attr("ascontiguousarray")(weights, py::arg("dtype") = "int32").cast<py::array>());
    }
    // PWL_ACTIVATION weights are passed as float32 bytes; every other op gets fp16.
    if (op == LIBVORN_OP_PWL_ACTIVATION) return to_raw_weights(to_fp32(weights));
    return to_weights(weights);
  }

  libvorn_graph_t* handle_;
  std::mutex mutex_;  // one library call at a time on this graph
  std::vector<Dims> input_shapes_;  // in the order of add_input, as the compiled graph takes them
  std::vector<Dims> tensor_shapes_;  // by tensor id
};

}  // namespace

void bind_graph(py::module_& m) {
  py::class_<PyGraph>(m, "Graph", kGraphDoc)
      .def(py::init<>())
      .def("add_input", &PyGraph::add_input, py::arg("name"), py::arg("shape"),
           R"(Declare a graph input. shape = [1, C, 1, S]. Returns tensor ID.)")
      .def("add_op", &PyGraph::add_op, py::arg("op"), py::arg("inputs"), py::arg("output_shape"),
           py::arg("weights") = py::none(), R"(Add an operation. inputs = list of tensor IDs. Returns output tensor ID.)")
      .def("add_pwl_activation", &PyGraph::add_pwl_activation, py::arg("input_id"), py::arg("output_shape"),
           py::arg("x_min"), py::arg("x_max"), py::arg("samples"), R"(Add a piecewise-linear custom activation.

Args:
    input_id:     Tensor ID of the input.
    output_shape: [1, C, 1, S] — must match input shape.
    x_min, x_max: Domain of the approximation.
    samples:      np.float32 array of length n_samples (n_samples-1 linear segments).
                  Values are fn(linspace(x_min, x_max, n_samples)).

Returns:
    Output tensor ID.
)")
      .def("mark_output", &PyGraph::mark_output, py::arg("tensor_id"), py::arg("name") = "",
           R"(Mark tensor_id as a graph output.)")
      .def("compile", &PyGraph::compile, R"(Compile the graph. Returns CompiledGraph. Raises on failure.)");

  py::class_<PyCompiledGraph>(m, "CompiledGraph", kCompiledGraphDoc)
      .def("__call__", &PyCompiledGraph::call, py::arg("inputs"), R"(Run a forward pass.)")
      .def("set_output_shapes", &PyCompiledGraph::set_output_shapes, py::arg("shapes"),
           R"(Set expected output shapes (list of shape lists) for multi-output graphs.)")
      .def("dot", &PyCompiledGraph::dot, R"(The partition as Graphviz DOT text.

One cluster per group, labelled with the backend that compiled it; one box
per operation; each tensor an edge labelled with its name and shape. Render
it with Graphviz, e.g. ``dot -Tsvg graph.dot -o graph.svg``.
)");
}

}  // namespace vorn::python
