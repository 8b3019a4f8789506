// CompiledOp and the functions that make it: one compiled single operation.
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

// Owns one single-op handle; the program itself is shared with the compile cache.
class PyCompiledOp {
 public:
  // Takes ownership of a handle returned by libvorn_compile or libvorn_compile_batch.
  explicit PyCompiledOp(libvorn_handle_t* handle) : handle_(handle) {}
  // Copying is refused because a copy would release the same handle twice.
  PyCompiledOp(const PyCompiledOp&) = delete;
  PyCompiledOp& operator=(const PyCompiledOp&) = delete;
  ~PyCompiledOp() { libvorn_release(handle_); }

  // The input may have any NumPy shape as long as its element count matches the four dims. The
  // output is always flat: shape [1, 64, 1, 32] gives a 2048-element float16 array.
  py::array execute(const py::array& x, const std::vector<int>& dims) {
    const py::array input = to_fp16(x);
    const libvorn_shape_t shape = to_shape(dims);
    // The check comes before the output is allocated. element_count returns 0 when a dimension is
    // not positive and SIZE_MAX on overflow, so an overflowing shape never matches a real array.
    check_input("execute", input, shape);
    py::array output = empty_fp16(element_count(shape));
    void* out = output.mutable_data();
    const int status = without_gil([&] { return libvorn_execute(handle_, input.data(), out, shape); });
    if (status != LIBVORN_OK) raise_runtime("execute failed: ");
    return output;
  }

  // Both inputs must hold the element count of the one shape, which is also the output's shape.
  py::array execute2(const py::array& x0, const py::array& x1, const std::vector<int>& dims) {
    const py::array input0 = to_fp16(x0);
    const py::array input1 = to_fp16(x1);
    const libvorn_shape_t shape = to_shape(dims);
    check_input("execute2: x0", input0, shape);
    check_input("execute2: x1", input1, shape);
    py::array output = empty_fp16(element_count(shape));
    void* out = output.mutable_data();
    const int status = without_gil(
        [&] { return libvorn_execute2(handle_, input0.data(), input1.data(), out, shape); });
    if (status != LIBVORN_OK) raise_runtime("execute2 failed: ");
    return output;
  }

  // Any status other than LIBVORN_OK raises with the library's last error.
  void delta_reload() {
    if (libvorn_delta_reload(handle_) != LIBVORN_OK) raise_runtime("delta_reload failed: ");
  }

 private:
  // The library copies exactly the shape's bytes out of the input, so an
  // input of another size would be read past its end or misread.
  static void check_input(const char* what, const py::array& input, const libvorn_shape_t& shape) {
    // A mismatch yields a message such as "execute with shape [1, 64, 1, 32]: expected 2048
    // elements, got 100".
    if (size_t(input.size()) == element_count(shape)) return;  // the message is built only when needed
    const std::vector<int64_t> dims(shape.dims, shape.dims + 4);
    check_elements((std::string(what) + " with shape " + shape_text(dims)).c_str(), size_t(input.size()),
                   element_count(shape));
  }

  libvorn_handle_t* handle_;
};

// A null op becomes None, which is how compile_batch reports a failed entry. compile always passes
// an op.
py::object wrap(std::unique_ptr<PyCompiledOp> op) {
  if (!op) return py::none();
  return py::cast(std::move(op));
}

}  // namespace

void bind_compiled_op(py::module_& m) {
  py::class_<PyCompiledOp>(m, "CompiledOp")
      .def("execute", &PyCompiledOp::execute, py::arg("x"), py::arg("shape"),
           R"(Execute with one input. shape=[B,C,H,S].)")
      .def("execute2", &PyCompiledOp::execute2, py::arg("x0"), py::arg("x1"), py::arg("shape"),
           R"(Execute with two inputs (alphabetical MIL parameter order).)")
      .def("delta_reload", &PyCompiledOp::delta_reload,
           R"(Reload compiled program into ANE SRAM without recompiling (~8.5× faster than compile).)");

  m.def(
      "compile",
      [](int op, const std::vector<int>& dims, py::object weights) {
        // The shape is checked (exactly four ints) before anything is compiled, so a bad shape
        // raises ValueError without a library call.
        const libvorn_shape_t shape = to_shape(dims);
        // None gives null weights of length 0; anything else is converted to fp16.
        const Weights w = to_weights(weights);
        libvorn_handle_t* handle = without_gil([&] { return libvorn_compile(op, shape, w.data, w.bytes); });
        if (!handle) raise_runtime("compile failed: ");
        return wrap(std::make_unique<PyCompiledOp>(handle));
      },
      py::arg("op"), py::arg("shape"), py::arg("weights") = py::none(),
      R"(Compile a single op. Returns CompiledOp. op = vorn.MATMUL etc.)");

  m.def(
      "compile_batch",
      [](const py::list& requests) {
        std::vector<Weights> weights;  // alive until the batch has compiled
        std::vector<libvorn_compile_request_t> batch;
        weights.reserve(requests.size());
        for (py::handle item : requests) {
          // Each request is read as (op, shape, weights); request[2] may be None.
          const py::tuple request(py::reinterpret_borrow<py::object>(item));
          libvorn_compile_request_t r{};
          r.op = request[0].cast<int>();
          // A bad shape in any request raises before the batch is compiled, so nothing is compiled
          // at all.
          r.shape = to_shape(request[1].cast<std::vector<int>>());
          weights.push_back(to_weights(request[2]));
          r.weights = weights.back().data;
          r.weights_len = weights.back().bytes;
          batch.push_back(r);
        }
        // Starts all null, so any slot the library leaves unset counts as failed.
        std::vector<libvorn_handle_t*> handles(batch.size(), nullptr);
        // A failed entry comes back as a null handle; the status adds nothing.
        without_gil([&] { return libvorn_compile_batch(batch.data(), batch.size(), handles.data()); });
        // Every handle gets its owner before anything can raise.
        std::vector<std::unique_ptr<PyCompiledOp>> owners;
        owners.reserve(handles.size());
        // A null handle becomes an empty owner, so the result list keeps one slot per request.
        for (libvorn_handle_t* handle : handles) owners.emplace_back(handle ? new PyCompiledOp(handle) : nullptr);
        raise_if_interrupted();  // what was compiled is released
        py::list result;
        // Results come back in request order, with None wherever an entry failed.
        for (auto& owner : owners) result.append(wrap(std::move(owner)));
        return result;
      },
      py::arg("requests"), R"(Compile multiple ops in one call.

Args:
    requests: list of (op, shape, weights_or_None) tuples.

Returns:
    list of CompiledOp | None — None for any that failed.
    Check vorn.last_error() on partial failure.
)");
}

}  // namespace vorn::python
