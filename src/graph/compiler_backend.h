// Compiler backends: each turns one group of the partition into a loaded
// program. The routing backend asks an ordered list of them.
#pragma once

#include <string>
#include <vector>

#include "graph/graph_model.h"
#include "graph/partition.h"
#include "runtime/ane_program.h"

namespace libvorn::graph {

class CompilerBackend {
 public:
  // Whether this backend can compile the group.
  virtual bool supports(const AneGraph& graph, const GraphGroup& group) = 0;
  // A program owned by the caller, or null when compiling or loading failed
  // (the runtime error text says why). Throws when a node cannot be lowered.
  virtual vorn::runtime::AneProgram* compile(const AneGraph& graph, const GraphGroup& group,
                                             const std::string& name) = 0;
  // What the partition picture labels this backend's groups with. Unless a
  // backend gives a short name of its own, its class name stands.
  virtual std::string name() const;
  virtual ~CompilerBackend() = default;
};

// Picks, for each group, the first backend of the list that supports it; that
// backend's result stands, null or not (no fallback to a later one).
class RoutingBackend {
 public:
  // The backend that takes the group, or null when none does.
  CompilerBackend* route(const AneGraph& graph, const GraphGroup& group) const {
    for (CompilerBackend* backend : backends) {
      if (backend->supports(graph, group)) return backend;
    }
    return nullptr;
  }

  std::vector<CompilerBackend*> backends;  // not owned; asked in this order
};

}  // namespace libvorn::graph
