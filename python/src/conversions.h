// Conversions between Python values and what the C API takes: fp16 and fp32
// arrays, shapes, weights, and the exceptions that carry the library's last
// error. Every binding file converts through these, so one rule has one place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libvorn.h"

namespace vorn::python {

namespace py = pybind11;

// numpy.ascontiguousarray(numpy.asarray(value, dtype=...)). The result owns
// (or shares) the data the C call reads, so it must outlive the call.
py::array to_fp16(py::handle value);
py::array to_fp32(py::handle value);

// An input the engine reads as fp16, kept in the type the call takes it in:
// float32 arrays stay float32 (the library rounds them to fp16 on their way
// into the engine, as NumPy would), fp16 arrays pass as they are, anything
// else becomes an fp16 array through to_fp16. `dtype` is the libvorn_dtype of
// `array`; the array owns (or shares) the data and must outlive the call.
struct EngineInput {
  py::array array;
  int32_t dtype = LIBVORN_DTYPE_FP16;
};
EngineInput to_engine_input(py::handle value);

// A new one-dimensional float16 array of n elements.
py::array empty_fp16(size_t n);
// A new float16 array of the given shape.
py::array empty_fp16(const std::vector<py::ssize_t>& shape);

inline size_t byte_length(const py::array& a) { return size_t(a.nbytes()); }

// Exactly four ints [batch, channels, height, seq], else ValueError.
libvorn_shape_t to_shape(const std::vector<int>& dims);
// Elements a four-dimension shape holds.
size_t element_count(const libvorn_shape_t& shape);
std::string shape_text(const std::vector<int64_t>& dims);

// An fp16 weights argument: None gives a null pointer and length 0.
struct Weights {
  py::object array;  // keeps the converted data alive
  const void* data = nullptr;
  size_t bytes = 0;
};
Weights to_weights(py::handle value);
// The same for data passed as raw bytes of an array already in its final dtype.
Weights to_raw_weights(py::array converted);

// Refuses an input whose element count differs from what the program reads.
void check_elements(const char* what, size_t given, size_t expected);

// Exceptions whose text is a fixed prefix and the calling thread's last error.
// Sets the interrupt check of the calling (importing) thread, and raises what
// it caught (KeyboardInterrupt) when a call it stopped returns.
void install_interrupt_check();
void raise_if_interrupted();

// Both raise a caught interrupt in place of the library's error.
[[noreturn]] void raise_runtime(const char* prefix);
[[noreturn]] void raise_value(const char* prefix);

// Runs a library call without the interpreter lock, so that other Python
// threads run meanwhile. Everything the call reads was converted beforehand
// and stays referenced by the caller; the last error is per thread and is
// read afterwards on this same thread.
template <class Call>
auto without_gil(Call&& call) {
  py::gil_scoped_release release;
  return call();
}

// As without_gil, and holding `mutex` for a handle that one thread at a time
// may use. The lock is taken after the interpreter lock is given up and freed
// before it is taken back, so neither waits on the other.
template <class Call>
auto without_gil_locked(std::mutex& mutex, Call&& call) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(mutex);
  return call();
}

}  // namespace vorn::python
