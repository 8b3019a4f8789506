// Writes the partition picture. Names come from the caller (graph input and
// output names), so every label is escaped for a DOT string.
#include "graph/partition_dot.h"

#include <unordered_map>

#include "frame/opcodes.h"

namespace libvorn::graph {

namespace {

// Puts a backslash before each quote and backslash, turns a newline into \n, and wraps the result
// in quotes, so a"b becomes "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

std::string shape_text(const TensorShape& s) {
  return "[" + std::to_string(s.n) + ", " + std::to_string(s.c) + ", " + std::to_string(s.h) + ", " +
         std::to_string(s.s) + "]";
}

}  // namespace

// Edges are gathered in their own string and appended after every ellipse and cluster, so all node
// declarations come first in the text.
std::string partition_dot(const GraphExecutable& exe) {
  // Where each tensor comes from: a graph input's ellipse or an operation's box.
  std::unordered_map<uint32_t, std::string> source;
  std::string dot = "digraph partition {\n  rankdir=TB;\n  node [fontname=\"Helvetica\"];\n"
                    "  edge [fontname=\"Helvetica\", fontsize=10];\n";
  for (size_t i = 0; i < exe.inputs.size(); ++i) {
    const uint32_t id = exe.inputs[i];
    // A tensor listed twice as a graph input gets one ellipse, named after its first position.
    if (source.count(id)) continue;
    source[id] = "in" + std::to_string(i);
    dot += "  " + source[id] + " [shape=ellipse, label=" + quoted("input " + exe.tensor_names.at(id)) + "];\n";
  }
  std::string edges;
  auto edge = [&](const std::string& from, const std::string& to, uint32_t tensor) {
    edges += "  " + from + " -> " + to + " [label=" +
             quoted(exe.tensor_names.at(tensor) + " " + shape_text(exe.tensor_shapes.at(tensor))) + "];\n";
  };
  for (size_t g = 0; g < exe.groups.size(); ++g) {
    const CompiledGroup& group = exe.groups[g];
    dot += "  subgraph cluster_" + std::to_string(g) + " {\n    label=" +
           quoted("group " + std::to_string(g) + ": " + group.backend) +
           ";\n    style=rounded;\n    color=steelblue;\n";
    for (const NodeSketch& node : group.sketch) {
      // Boxes are named after their output tensor id, so each produced tensor has one box.
      const std::string box = "op" + std::to_string(node.output);
      const char* op = vorn::frame::op_name(node.op);
      dot += "    " + box + " [shape=box, label=" + quoted(op ? op : "op " + std::to_string(node.op)) + "];\n";
      // source.at throws std::out_of_range when an operand is neither a graph input nor an earlier
      // box's output; the C API catches it.
      for (uint32_t input : node.inputs) edge(source.at(input), box, input);
      // The source is recorded after the node's own edges, so later nodes and graph outputs draw
      // their edges from this box.
      source[node.output] = box;
    }
    dot += "  }\n";
  }
  for (size_t j = 0; j < exe.outputs.size(); ++j) {
    const uint32_t id = exe.outputs[j];
    const std::string sink = "out" + std::to_string(j);
    dot += "  " + sink + " [shape=ellipse, label=" + quoted("output " + exe.tensor_names.at(id)) + "];\n";
    edge(source.at(id), sink, id);
  }
  return dot + edges + "}\n";
}

}  // namespace libvorn::graph
