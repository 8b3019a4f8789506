// vorn.probe: one MIL operation run without writing its program by hand. The
// program text is written here and compiled through compile_mil, so probing
// takes the same road, and gives the same errors, as a program of one's own.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

constexpr const char* kProbeDoc = R"(Run one MIL operation on arrays and return its output and counters.

Writes the MIL program for ``op`` (each input a ``tensor<fp16, [...]>``
parameter of its array's shape, each attribute a constant), compiles it once
per program text (the last 64 are kept; cache_flush() drops them), runs it
and returns ``(output, counters)``: the output as an
np.float16 array of ``output_shape`` (the first input's shape by default) and
the counters of the run as CompiledMil.run_stats gives them.

Args:
    op:           The MIL operation name, e.g. "softmax".
    inputs:       Dict of the operation's tensor parameters, name -> array
                  (converted to float16).
    attributes:   Dict of its other parameters, name -> value: bool, int
                  (int32, or fp16 where the operation takes a float), float
                  (fp16), str, NumPy scalars of these, or a list of them.
    output_shape: The output's shape, when it is not the first input's.

Raises:
    RuntimeError with the engine's line:column message for an unknown
    operation or a bad attribute; TypeError for an attribute of another type.

Example::

    import numpy as np
    import vorn

    x = np.array([[1.0, 2.0, 3.0, 4.0]], dtype=np.float16)
    y, counters = vorn.probe("softmax", {"x": x}, {"axis": -1})
    expected = np.exp(x - 4.0) / np.exp(x - 4.0).sum()
    assert np.allclose(y, expected, atol=1e-3)
    assert y.shape == (1, 4) and "ane_energy_units" in counters
)";

constexpr const char* kHeader =
    "program(1.3)\n"
    "[buildInfo = dict<string, string>({\"coremlc-component-MIL\", \"3510.2.1\"}, "
    "{\"coremlc-version\", \"3505.4.1\"}, {\"coremltools-component-milinternal\", \"\"}, "
    "{\"coremltools-version\", \"9.0\"})]\n"
    "{\n";

std::string dims_text(const std::vector<py::ssize_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

std::string number_text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  return buffer;
}

// A scalar attribute as {MIL scalar type, literal}; empty type when the value
// is of none of the accepted kinds. bool is tested first: it is an int in Python.
// NumPy scalars count as the Python value they hold; an int is written as an
// fp16 value when `as_float` (the operation wants a float there).
std::pair<std::string, std::string> scalar(py::handle v, bool as_float) {
  if (py::isinstance(v, py::module_::import("numpy").attr("generic"))) {
    py::object item = v.attr("item")();
    return scalar(item, as_float);
  }
  if (py::isinstance<py::bool_>(v)) return {"bool", v.cast<bool>() ? "true" : "false"};
  if (py::isinstance<py::int_>(v) && as_float) return {"fp16", number_text(v.cast<double>())};
  if (py::isinstance<py::int_>(v)) return {"int32", std::to_string(v.cast<long long>())};
  if (py::isinstance<py::float_>(v)) return {"fp16", number_text(v.cast<double>())};
  if (py::isinstance<py::str>(v)) {
    std::string quoted = "\"";
    for (char ch : v.cast<std::string>()) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return {"string", quoted + "\""};
  }
  return {};
}

// The const statement of attribute `name` bound to the value `value_name`.
std::string attribute_const(const std::string& name, const std::string& value_name, py::handle v, bool as_float) {
  std::string type, literal;
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    std::string element = "int32";  // an empty list
    std::string items;
    for (py::handle item : v) {
      auto [t, text] = scalar(item, as_float);
      if (t.empty() || t == "string" || (!items.empty() && t != element))
        throw py::type_error("probe: attribute " + name + " must be a list of bools, ints or floats of one kind");
      element = t;
      items += (items.empty() ? "" : ", ") + text;
    }
    type = "tensor<" + element + ", [" + std::to_string(py::len(v)) + "]>";
    literal = type + "([" + items + "])";
  } else {
    auto [t, text] = scalar(v, as_float);
    if (t.empty())
      throw py::type_error("probe: attribute " + name + " must be a bool, int, float, str or a list of these, not " +
                           std::string(py::str(py::type::of(v).attr("__name__"))));
    type = t;
    literal = t + "(" + text + ")";
  }
  return "        " + type + " " + value_name + " = const()[name=string(\"" + value_name + "\"), val=" + literal +
         "];\n";
}

// Compiled programs stay in the module, one per program text, up to this
// many (least recently used first out); vorn.cache_flush() drops them all.
constexpr size_t kProbeProgramLimit = 64;

py::tuple probe(const std::string& op, const py::dict& inputs, const py::object& attributes,
                const py::object& output_shape) {
  if (inputs.empty()) throw py::value_error("probe: " + op + " needs at least one input");
  // Parameters in name order, the order in which the program's inputs are fed.
  std::vector<std::pair<std::string, py::array>> params;
  for (auto item : inputs) params.emplace_back(py::str(item.first), to_fp16(item.second));
  std::vector<py::ssize_t> out_dims;
  const py::array& first = params.front().second;
  if (output_shape.is_none()) {
    out_dims.assign(first.shape(), first.shape() + first.ndim());
  } else {
    out_dims = output_shape.cast<std::vector<py::ssize_t>>();
  }
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string signature, arguments;
  py::list arrays;
  for (const auto& [name, array] : params) {
    const std::vector<py::ssize_t> dims(array.shape(), array.shape() + array.ndim());
    signature += (signature.empty() ? "" : ", ") + std::string("tensor<fp16, ") + dims_text(dims) + "> " + name;
    arguments += (arguments.empty() ? "" : ", ") + name + "=" + name;
    arrays.append(array);
  }
  const py::dict attrs = attributes.is_none() ? py::dict() : attributes.cast<py::dict>();
  // Attributes given as ints that the operation takes as floats (NumPy users
  // write alpha=1): learnt from the compile's refusal, then written as fp16.
  std::set<std::string> as_float;
  auto program_text = [&] {
    std::string consts, call = arguments;
    for (auto item : attrs) {
      const std::string name = py::str(item.first);
      const std::string value_name = "attr_" + name;
      consts += attribute_const(name, value_name, item.second, as_float.count(name) != 0);
      call += ", " + name + "=" + value_name;
    }
    return std::string(kHeader) + "    func main<ios18>(" + signature + ") {\n" + consts + "        tensor<fp16, " +
           dims_text(out_dims) + "> probe_out = " + op + "(" + call +
           ")[name=string(\"probe_out\")];\n    } -> (probe_out);\n}\n";
  };
  auto int_taken_as_float = [&](const std::string& error) -> std::string {
    for (auto item : attrs) {
      const std::string name = py::str(item.first);
      if (!as_float.count(name) && error.find("'" + name + "': dtype int32 is not allowed (expected fp16") !=
                                       std::string::npos)
        return name;
    }
    return "";
  };

  py::module_ module = py::module_::import("vorn");
  py::dict cache = module.attr("_probe_programs");
  std::string text = program_text();
  py::object program;
  while (true) {
    py::str key(text);
    if (cache.contains(key)) {
      program = cache[key];
      cache.attr("pop")(key);  // to the end: most recently used
      cache[key] = program;
      break;
    }
    try {
      program = module.attr("compile_mil")(text);
    } catch (py::error_already_set& e) {
      const std::string name = e.matches(PyExc_RuntimeError) ? int_taken_as_float(e.what()) : "";
      if (name.empty()) throw;
      as_float.insert(name);
      text = program_text();
      continue;
    }
    cache[key] = program;
    // Each program holds its model directory and engine memory: the oldest go.
    while (py::len(cache) > kProbeProgramLimit) cache.attr("pop")(*py::iter(cache));
    break;
  }
  py::ssize_t count = 1;
  for (py::ssize_t d : out_dims) count *= d;
  py::tuple result = program.attr("run_stats")(arrays, py::make_tuple(count));
  py::array out = result[0].cast<py::list>()[0];
  return py::make_tuple(out.attr("reshape")(py::tuple(py::cast(out_dims))), result[1]);
}

}  // namespace

void bind_probe(py::module_& m) {
  m.attr("_probe_programs") = py::dict();
  m.def("probe", &probe, py::arg("op"), py::arg("inputs"), py::arg("attributes") = py::none(), py::arg("output_shape") = py::none(),
      kProbeDoc);
}

}  // namespace vorn::python
