// Running a group whose program came through the client connection: it reads
// host rows rather than surfaces, and computes a block of positions per
// evaluation.
#pragma once

#include "graph/graph_executable.h"

namespace libvorn::graph {

// Reads the group's first input from `input`, runs the program over every
// block of positions and writes the whole result into the group's output
// buffer. Throws std::runtime_error naming what failed.
void run_client_group(const GraphExecutable& executable, const vorn::runtime::SurfaceBuffer& input,
                      const CompiledGroup& group);

}  // namespace libvorn::graph
