// libvorn_compiled_graph_dot: the partition picture through the C API.
#include <exception>

#include "frame/errors.h"
#include "graph/graph_handles.h"
#include "graph/partition_dot.h"
#include "libvorn.h"

// The text is kept in compiled->dot, so the returned pointer lasts until a later call on this
// handle replaces it. A null handle or a thrown exception gives null and a reported error.
LIBVORN_API const char* libvorn_compiled_graph_dot(libvorn_compiled_graph_t* compiled) {
  if (!compiled || !compiled->executable) {
    vorn::frame::report_error("libvorn_compiled_graph_dot: null compiled graph");
    return nullptr;
  }
  try {
    compiled->dot = libvorn::graph::partition_dot(*compiled->executable);
    return compiled->dot.c_str();
  } catch (const std::exception& e) {
    vorn::frame::report_error("libvorn_compiled_graph_dot: %s", e.what());
  }
  return nullptr;
}
