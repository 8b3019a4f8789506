// Module functions over whole arrays: matrix products, softmax and GELU. The
// last two run on the engine when its shape limits allow and on NumPy (in
// float32) otherwise; either way their result is float16.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings.h"
#include "conversions.h"

namespace vorn::python {
namespace {

void check_2d(const char* name, const py::array& a) {
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + ": expected 2-D array, got ndim=" + std::to_string(a.ndim()));
}

template <class Convert, class Multiply>
py::array matmul_with(const py::array& A, const py::array& B, Convert convert, Multiply multiply,
                      py::dtype result_type, const char* prefix) {
  check_2d("A", A);
  check_2d("B", B);
  const py::array a = convert(A);
  const py::array b = convert(B);
  if (a.shape(1) != b.shape(0)) throw py::value_error("A.shape[1] must equal B.shape[0]");
  const int M = int(a.shape(0)), K = int(a.shape(1)), N = int(b.shape(1));
  py::array c(result_type, std::vector<py::ssize_t>{a.shape(0), b.shape(1)});
  void* out = c.mutable_data();
  const int status = without_gil([&] { return multiply(a.data(), b.data(), out, M, K, N); });
  if (status != LIBVORN_OK) raise_runtime(prefix);
  return c;
}

// Compiles `op` for `shape`, runs it once on `input` into `output` and always
// releases the handle (the compile cache keeps the program for the next call).
void run_once(int op, libvorn_shape_t shape, const void* input, void* output, const char* compile_prefix,
              const char* execute_prefix) {
  libvorn_handle_t* handle = without_gil([&] { return libvorn_compile(op, shape, nullptr, 0); });
  if (!handle) raise_runtime(compile_prefix);
  const int status = without_gil([&] {
    const int s = libvorn_execute(handle, input, output, shape);
    libvorn_release(handle);
    return s;
  });
  if (status != LIBVORN_OK) raise_runtime(execute_prefix);
}

// What the library's shape check accepts. libvorn_get_shape_limits reports a
// looser alignment (8) and, on some devices, a longer sequence than the check
// takes, so those figures cannot decide which sizes the engine runs.
constexpr int64_t kSeqAlignment = 16;
constexpr int64_t kMaxSeq = 65536;
constexpr int64_t kMaxChannels = 16384;

bool fits_seq(int64_t n) { return n > 0 && n <= kMaxSeq && n % kSeqAlignment == 0; }

int64_t round_up(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

py::object softmax(const py::array& x) {
  if (x.ndim() < 1) throw py::value_error("softmax: expected an array of at least one dimension");
  const int64_t L = x.shape(x.ndim() - 1);
  int64_t R = 1;
  for (py::ssize_t i = 0; i + 1 < x.ndim(); ++i) R *= x.shape(i);
  // The engine's SOFTMAX normalises over channels, so the rows go to the
  // sequence axis: each of the R columns of [L, R16] is normalised over its L
  // values, and the zero columns padding R up to the alignment change nothing.
  const int64_t R16 = round_up(R, kSeqAlignment);
  if (L < 1 || L > kMaxChannels || R < 1 || !fits_seq(R16)) {
    // In float32 and rounded to float16 like the engine's result, so that the
    // result type depends neither on the size nor on an integer input type.
    py::module_ np = py::module_::import("numpy");
    py::object y = np.attr("asarray")(x, py::arg("dtype") = "float32");
    py::object m = np.attr("max")(y, py::arg("axis") = -1, py::arg("keepdims") = true);
    py::object e = np.attr("exp")(np.attr("subtract")(y, m));
    py::object s = np.attr("sum")(e, py::arg("axis") = -1, py::arg("keepdims") = true);
    return np.attr("divide")(e, s).attr("astype")("float16");
  }
  const py::array input = to_fp16(x);
  const auto* rows = static_cast<const uint16_t*>(input.data());
  std::vector<uint16_t> columns(size_t(L * R16), 0), normalised(size_t(L * R16));
  for (int64_t r = 0; r < R; ++r)
    for (int64_t l = 0; l < L; ++l) columns[size_t(l * R16 + r)] = rows[r * L + l];
  const libvorn_shape_t shape{{1, int32_t(L), 1, int32_t(R16)}, 4};
  run_once(LIBVORN_OP_SOFTMAX, shape, columns.data(), normalised.data(), "softmax compile: ", "softmax execute: ");
  py::array output = empty_fp16(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  auto* out = static_cast<uint16_t*>(output.mutable_data());
  for (int64_t r = 0; r < R; ++r)
    for (int64_t l = 0; l < L; ++l) out[r * L + l] = normalised[size_t(l * R16 + r)];
  return std::move(output);
}

py::object gelu(const py::array& x) {
  const int64_t N = int64_t(x.size());
  const std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  if (!fits_seq(N)) {
    py::module_ np = py::module_::import("numpy");
    py::object y = np.attr("asarray")(x, py::arg("dtype") = "float32");
    py::object t = np.attr("multiply")(y, np.attr("multiply")(y, y));
    py::object u = np.attr("add")(y, np.attr("multiply")(0.044715, t));
    py::object v = np.attr("tanh")(np.attr("multiply")(0.7978845608, u));
    py::object w = np.attr("multiply")(0.5, np.attr("multiply")(y, np.attr("add")(1.0, v)));
    return np.attr("asarray")(w, py::arg("dtype") = "float16").attr("reshape")(shape);
  }
  const py::array input = to_fp16(x);
  py::array output = empty_fp16(size_t(N));
  run_once(LIBVORN_OP_GELU, libvorn_shape_t{{1, 1, 1, int32_t(N)}, 4}, input.data(), output.mutable_data(),
           "gelu compile: ", "gelu execute: ");
  return output.attr("reshape")(shape);
}

}  // namespace

void bind_array_math(py::module_& m) {
  m.def(
      "matmul",
      [](const py::array& A, const py::array& B) {
        return matmul_with(A, B, to_fp16, libvorn_matmul_f16, py::dtype("float16"), "matmul failed: ");
      },
      py::arg("A"), py::arg("B"), R"(ANE fp16 matmul: C = A @ B.)");
  m.def(
      "matmul_f32",
      [](const py::array& A, const py::array& B) {
        auto multiply = [](const void* a, const void* b, void* c, int M, int K, int N) {
          return libvorn_matmul_f32(static_cast<const float*>(a), static_cast<const float*>(b),
                                    static_cast<float*>(c), M, K, N);
        };
        return matmul_with(A, B, to_fp32, multiply, py::dtype("float32"), "matmul_f32 failed: ");
      },
      py::arg("A"), py::arg("B"), R"(ANE fp32 matmul (fp32→fp16→fp32 internally).)");
  m.def("softmax", &softmax, py::arg("x"), R"(ANE softmax over last dimension.)");
  m.def("gelu", &gelu, py::arg("x"), R"(ANE GELU (tanh approximation).)");
}

}  // namespace vorn::python
