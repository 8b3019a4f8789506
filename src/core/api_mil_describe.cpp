// What a compiled MIL program takes and gives: its inputs and outputs as the
// text declares them.
#include <algorithm>
#include <vector>

#include "core/handle.h"
#include "frame/errors.h"
#include "libvorn.h"

namespace {

// These codes must match because describe casts the element type straight to a C dtype code.
static_assert(int(vorn::mil::ElementType::fp16) == LIBVORN_DTYPE_FP16 &&
                  int(vorn::mil::ElementType::boolean) == LIBVORN_DTYPE_BOOL &&
                  int(vorn::mil::ElementType::unknown) == LIBVORN_DTYPE_UNKNOWN,
              "the element types are the C API's codes");

// Returns LIBVORN_ERR_INVALID for a null handle; otherwise the list size, clamped to INT32_MAX so
// it fits the return type.
int32_t count(const char* fn, const libvorn_mil_t* handle, bool inputs) {
  if (!handle) {
    vorn::frame::report_error("%s: null handle", fn);
    return LIBVORN_ERR_INVALID;
  }
  const auto& list = inputs ? handle->signature.inputs : handle->signature.outputs;
  return int32_t(std::min(list.size(), size_t(INT32_MAX)));
}

// Fills info from the declared tensor at index, on the chosen side.
int describe(const char* fn, const libvorn_mil_t* handle, size_t index, libvorn_tensor_info_t* info,
             bool inputs) {
  if (!handle || !info) {
    vorn::frame::report_error("%s: null argument", fn);
    return LIBVORN_ERR_INVALID;
  }
  const std::vector<vorn::mil::MilTensor>& list = inputs ? handle->signature.inputs : handle->signature.outputs;
  // Any index at or past the list size is refused, including every index on an empty list.
  if (index >= list.size()) {
    vorn::frame::report_error("%s: index %zu is past the last of %zu %s", fn, index, list.size(),
                              inputs ? "inputs" : "outputs");
    return LIBVORN_ERR_INVALID;
  }
  const vorn::mil::MilTensor& tensor = list[index];
  *info = libvorn_tensor_info_t{};
  // The name points into the handle's signature and is not copied.
  info->name = tensor.name.c_str();
  info->dtype = int32_t(tensor.type);
  // A rank beyond the record's room cannot be described: it reads as unknown.
  if (tensor.type != vorn::mil::ElementType::unknown && tensor.dims.size() <= LIBVORN_MAX_RANK) {
    info->rank = int32_t(tensor.dims.size());
    std::copy(tensor.dims.begin(), tensor.dims.end(), info->dims);
    info->bytes = uint64_t(tensor.bytes);
  } else {
    info->dtype = LIBVORN_DTYPE_UNKNOWN;
  }
  return LIBVORN_OK;
}

}  // namespace

extern "C" {

LIBVORN_API int32_t libvorn_mil_num_inputs(const libvorn_mil_t* handle) {
  return count("libvorn_mil_num_inputs", handle, true);
}

LIBVORN_API int32_t libvorn_mil_num_outputs(const libvorn_mil_t* handle) {
  return count("libvorn_mil_num_outputs", handle, false);
}

LIBVORN_API int libvorn_mil_input_info(const libvorn_mil_t* handle, size_t index, libvorn_tensor_info_t* info) {
  return describe("libvorn_mil_input_info", handle, index, info, true);
}

LIBVORN_API int libvorn_mil_output_info(const libvorn_mil_t* handle, size_t index, libvorn_tensor_info_t* info) {
  return describe("libvorn_mil_output_info", handle, index, info, false);
}

}  // extern "C"
