// The records behind the opaque graph handles of the C API.
#pragma once

#include <memory>
#include <string>

#include "graph/graph_executable.h"
#include "graph/graph_model.h"
#include "libvorn.h"

// A graph handle is the graph itself.
struct libvorn_graph_t : libvorn::graph::AneGraph {};

// Never handed out without an executable.
struct libvorn_compiled_graph_t {
  std::unique_ptr<libvorn::graph::GraphExecutable> executable;
  std::string dot;  // the text libvorn_compiled_graph_dot last returned
};
