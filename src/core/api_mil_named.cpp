// Running a MIL program with its inputs and outputs given by name: the names
// are matched to the declared order here, so callers need not know it.
#include <cstring>
#include <vector>

#include "core/handle.h"
#include "core/mil_program.h"
#include "frame/errors.h"
#include "libvorn.h"

namespace vorn::core {
namespace {

// The prefix of every error reported by this file.
constexpr const char* kFn = "libvorn_mil_execute_named";

// The declared position of each given buffer; false (with the error set) for
// an unknown or repeated name or a wrong byte count.
template <class Named>
bool match_names(const std::vector<mil::MilTensor>& declared, const Named* given, size_t count, const char* kind,
                 std::vector<const Named*>* by_position) {
  // Each declared position starts empty; it is filled with a pointer to the caller's record that
  // names it.
  by_position->assign(declared.size(), nullptr);
  for (size_t k = 0; k < count; ++k) {
    const Named& buffer = given[k];
    if (!buffer.name) {
      frame::report_error("%s: %s %zu has no name", kFn, kind, k);
      return false;
    }
    size_t position = 0;
    while (position < declared.size() && declared[position].name != buffer.name) ++position;
    if (position == declared.size()) {
      frame::report_error("%s: the program has no %s named '%s'", kFn, kind, buffer.name);
      return false;
    }
    // A position that is already filled means the same name was given twice, and the call is
    // refused.
    if ((*by_position)[position]) {
      frame::report_error("%s: %s '%s' is given twice", kFn, kind, buffer.name);
      return false;
    }
    const int64_t expected = declared[position].bytes;
    // The size is checked before the data pointer, and a tensor of unknown size (negative) takes
    // any size.
    if (expected >= 0 && uint64_t(expected) != buffer.bytes) {
      frame::report_error("%s: %s '%s' has %zu bytes, the tensor takes %lld", kFn, kind, buffer.name, buffer.bytes,
                          (long long)expected);
      return false;
    }
    if (!buffer.data && buffer.bytes != 0) {
      frame::report_error("%s: %s '%s' has no data", kFn, kind, buffer.name);
      return false;
    }
    (*by_position)[position] = &buffer;
  }
  return true;
}

// Reorders the named buffers into declared order and runs them through execute_mil_program.
int execute_named(libvorn_mil_t* handle, const libvorn_named_input_t* inputs, size_t num_inputs,
                  const libvorn_named_output_t* outputs, size_t num_outputs) {
  if (!handle || !handle->program) {
    frame::report_error("%s: null handle", kFn);
    return LIBVORN_ERR_INVALID;
  }
  if ((num_inputs != 0 && !inputs) || (num_outputs != 0 && !outputs)) {
    frame::report_error("%s: null input or output array", kFn);
    return LIBVORN_ERR_INVALID;
  }
  const mil::MilSignature& signature = handle->signature;
  std::vector<const libvorn_named_input_t*> given_inputs;
  std::vector<const libvorn_named_output_t*> given_outputs;
  // When both sides have errors, the inputs are checked first and only their first error is
  // reported.
  if (!match_names(signature.inputs, inputs, num_inputs, "input", &given_inputs) ||
      !match_names(signature.outputs, outputs, num_outputs, "output", &given_outputs)) {
    return LIBVORN_ERR_INVALID;
  }

  std::vector<const void*> in_data(signature.inputs.size());
  std::vector<size_t> in_bytes(signature.inputs.size());
  // Every declared input must be given; a missing one fails the call before any run.
  for (size_t i = 0; i < signature.inputs.size(); ++i) {
    if (!given_inputs[i]) {
      frame::report_error("%s: input '%s' is missing", kFn, signature.inputs[i].name.c_str());
      return LIBVORN_ERR_INVALID;
    }
    in_data[i] = given_inputs[i]->data;
    in_bytes[i] = given_inputs[i]->bytes;
  }
  // Outputs the caller did not ask for still need room: the program writes
  // every one of them.
  std::vector<void*> out_data(signature.outputs.size());
  std::vector<size_t> out_bytes(signature.outputs.size());
  std::vector<std::vector<uint8_t>> dropped;
  // The reserve fits every output, so emplace_back never reallocates the outer list.
  dropped.reserve(signature.outputs.size());
  for (size_t j = 0; j < signature.outputs.size(); ++j) {
    if (given_outputs[j]) {
      out_data[j] = given_outputs[j]->data;
      out_bytes[j] = given_outputs[j]->bytes;
      continue;
    }
    // An output of unknown size cannot get a scratch buffer, so the caller must supply one.
    if (signature.outputs[j].bytes < 0) {
      frame::report_error("%s: output '%s' has a type of unknown size; give it a buffer", kFn,
                          signature.outputs[j].name.c_str());
      return LIBVORN_ERR_INVALID;
    }
    // The scratch buffer is zero-filled at the declared size; what the run writes there is
    // discarded when this function returns.
    dropped.emplace_back(size_t(signature.outputs[j].bytes));
    out_data[j] = dropped.back().data();
    out_bytes[j] = dropped.back().size();
  }
  // The buffers are passed in declared order with no dtype tags, so nothing is rounded and the
  // byte checks there are repeated on sizes already checked above.
  return execute_mil_program(kFn, handle, in_data.data(), in_bytes.data(), in_data.size(), out_data.data(),
                             out_bytes.data(), out_data.size(), nullptr);
}

}  // namespace
}  // namespace vorn::core

extern "C" LIBVORN_API int libvorn_mil_execute_named(libvorn_mil_t* handle, const libvorn_named_input_t* inputs,
                                                     size_t num_inputs, const libvorn_named_output_t* outputs,
                                                     size_t num_outputs) {
  try {
    return vorn::core::execute_named(handle, inputs, num_inputs, outputs, num_outputs);
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_mil_execute_named: %s", e.what());
  } catch (...) {
    vorn::frame::report_error("libvorn_mil_execute_named: execution failed");
  }
  return LIBVORN_ERR_RUNTIME;
}
