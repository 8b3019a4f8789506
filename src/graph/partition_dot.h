// The partition picture: a compiled graph's groups as Graphviz DOT text.
#pragma once

#include <string>

#include "graph/graph_executable.h"

namespace libvorn::graph {

// One cluster per group, labelled with its number and the backend that
// compiled it, holding one box per operation; graph inputs and outputs are
// ellipses; every edge is a tensor labelled with its name and shape.
std::string partition_dot(const GraphExecutable& executable);

}  // namespace libvorn::graph
