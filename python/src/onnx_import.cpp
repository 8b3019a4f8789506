// load_onnx and onnx_to_mil: ONNX models imported as compiled programs or model folders.
#include <string>
#include <vector>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

// {"batch": 1} fixes a symbolic dimension; {"x": (1, 64)} an input's whole shape.
std::vector<libvorn_onnx_shape_t> to_onnx_shapes(const py::object& shapes, std::vector<std::string>& names) {
  // Example: {"batch": 1, "x": (1, 64)} gives {batch, rank -1, dims[0] 1} and {x, rank 2, dims 1,
  // 64}; rank -1 marks a symbolic dimension fixed by name, not a shape. None gives an empty list,
  // which callers pass as a null pointer.
  std::vector<libvorn_onnx_shape_t> out;
  if (shapes.is_none()) return out;
  py::dict d = shapes.cast<py::dict>();
  names.reserve(d.size());
  for (auto item : d) {
    names.push_back(py::str(item.first));
    libvorn_onnx_shape_t s{};
    // A Python bool also passes this test, since bool is a subtype of int.
    if (py::isinstance<py::int_>(item.second)) {
      s.rank = -1;
      s.dims[0] = item.second.cast<int64_t>();
    } else {
      std::vector<int64_t> dims = item.second.cast<std::vector<int64_t>>();
      // This bound keeps the copy into s.dims below within LIBVORN_MAX_RANK entries.
      if (dims.size() > LIBVORN_MAX_RANK) {
        throw py::value_error("shape of '" + names.back() + "' has more than " + std::to_string(LIBVORN_MAX_RANK) +
                              " dimensions");
      }
      s.rank = int32_t(dims.size());
      for (size_t i = 0; i < dims.size(); ++i) s.dims[i] = dims[i];
    }
    out.push_back(s);
  }
  // Name pointers are taken only after every string is in place, and they point into `names`, so
  // the caller must keep it alive as long as the returned entries.
  for (size_t i = 0; i < out.size(); ++i) out[i].name = names[i].c_str();
  return out;
}

py::object load_onnx(const py::object& model, const py::object& shapes) {
  std::vector<std::string> names;
  const std::vector<libvorn_onnx_shape_t> bindings = to_onnx_shapes(shapes, names);
  const libvorn_onnx_shape_t* b = bindings.empty() ? nullptr : bindings.data();
  libvorn_mil_t* handle;
  if (py::isinstance<py::bytes>(model)) {
    // The bytes are copied into a std::string so that the call made without the GIL reads only
    // C++-owned memory.
    const std::string bytes = model.cast<std::string>();
    handle = without_gil([&] { return libvorn_onnx_load_bytes(bytes.data(), bytes.size(), b, bindings.size()); });
  } else {
    // os.fspath accepts str and path-like objects, so pathlib paths work as well as plain strings.
    const std::string path = py::str(py::module_::import("os").attr("fspath")(model));
    handle = without_gil([&] { return libvorn_onnx_load(path.c_str(), b, bindings.size()); });
  }
  // A null handle means the import failed; otherwise wrap_compiled_mil takes the handle.
  if (!handle) raise_runtime("ONNX import failed: ");
  return wrap_compiled_mil(handle);
}

// Unlike load_onnx, the model here must be a path, and failure is signalled by the status code
// rather than a null handle.
void onnx_to_mil(const py::object& model, const py::object& folder, const py::object& shapes) {
  std::vector<std::string> names;
  const std::vector<libvorn_onnx_shape_t> bindings = to_onnx_shapes(shapes, names);
  const py::object fspath = py::module_::import("os").attr("fspath");
  const std::string path = py::str(fspath(model)), out = py::str(fspath(folder));
  const int status = without_gil([&] {
    return libvorn_onnx_convert(path.c_str(), out.c_str(), bindings.empty() ? nullptr : bindings.data(),
                                bindings.size());
  });
  if (status != LIBVORN_OK) raise_runtime("ONNX import failed: ");
}

}  // namespace

void bind_onnx(py::module_& m) {
  m.def("load_onnx", &load_onnx, py::arg("path_or_bytes"), py::arg("shapes") = py::none(),
        R"(Import an ONNX model and compile it.

Args:
    path_or_bytes: path of a .onnx file, or its bytes (bytes cannot use external data).
    shapes: optional dict fixing what the file leaves open: a symbolic
            dimension by name ({"batch": 1}) or an input's whole shape
            ({"x": (1, 3, 224, 224)}).

Returns:
    CompiledMil with .inputs, .outputs and .predict({name: array}). Float32
    inputs and outputs stay float32 (computed in fp16 inside); integer ones
    are int32.

Raises:
    RuntimeError naming what could not be imported: every unsupported op (node
    name, op type, opset), an unsupported attribute value, a symbolic
    dimension nobody fixed, malformed data.
)");
  m.def("onnx_to_mil", &onnx_to_mil, py::arg("path"), py::arg("folder"), py::arg("shapes") = py::none(),
        R"(Import an ONNX model and write it as a model folder (model.mil, weights/weight.bin) for vorn.load.

Raises:
    RuntimeError as load_onnx does, or when writing fails.
)");
}

}  // namespace vorn::python
