/*
 * Serves a lone MATMUL group whose output has S = 16. It converts the group's fp16 weights to
 * float32, writes them into a freshly created private bundle directory and loads that bundle
 * through the client connection. supports decides the routing. compile builds the model, writes
 * and loads it, then hands the directory to the program, or removes the directory when writing or
 * loading fails.
 */
#include "graph/espresso_backend.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "frame/opcodes.h"
#include "graph/espresso_bundle.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/model_directory.h"

namespace libvorn::graph {

namespace {
constexpr int32_t kServedSeq = 16;
}  // namespace

bool EspressoBackend::supports(const AneGraph& graph, const GraphGroup& group) {
  if (!vorn::runtime::ane_client_available() || group.nodes.size() != 1) return false;
  const GraphNode& node = graph.node(group.nodes.front());
  return node.op == int32_t(vorn::frame::OpCode::MATMUL) && graph.tensor(node.output).shape.s == kServedSeq;
}

std::vector<float> espresso_weights(const std::vector<uint8_t>& fp16_matrix, int32_t ic, int32_t oc) {
  if (fp16_matrix.empty()) return {};
  const size_t count = size_t(ic) * size_t(oc);
  // A size mismatch throws, and compile_graph reports that as the group's compile failure.
  if (fp16_matrix.size() != count * 2) {
    throw std::invalid_argument("EspressoBackend: MATMUL weights hold " + std::to_string(fp16_matrix.size()) +
                                " bytes, expected " + std::to_string(count * 2));
  }
  std::vector<float> weights(count);
  // Transposes while converting: fp16 element i*oc + o goes to float index o*ic + i. With ic = 2
  // and oc = 3, element 1 (i = 0, o = 1) lands at index 2, and element 5 (i = 1, o = 2) stays at
  // index 5.
  for (size_t i = 0; i < size_t(ic); ++i) {
    for (size_t o = 0; o < size_t(oc); ++o) {
      uint16_t half;
      std::memcpy(&half, fp16_matrix.data() + (i * size_t(oc) + o) * 2, 2);
      const uint32_t bits = fp16_bits_to_fp32_bits(half);
      std::memcpy(&weights[o * size_t(ic) + i], &bits, 4);
    }
  }
  return weights;
}

vorn::runtime::AneProgram* EspressoBackend::compile(const AneGraph& graph, const GraphGroup& group,
                                                    const std::string& name) {
  const GraphNode& node = graph.node(group.nodes.front());
  if (node.inputs.empty()) throw std::invalid_argument("EspressoBackend: MATMUL without an input");
  const int32_t ic = graph.tensor(node.inputs.front()).shape.c;
  const int32_t oc = graph.tensor(node.output).shape.c;
  const int32_t s = graph.tensor(node.output).shape.s;
  const EspressoModel model = build_espresso_model(ic, oc, s, espresso_weights(node.weights, ic, oc));

  // The bundle lives inside a fresh private directory of its own, so its
  // name is known to no one before it exists.
  vorn::runtime::OwnedDirectory directory;
  // The error text from directory creation is not used: an empty path makes compile return null
  // with no directory to remove.
  std::string ignored;
  const std::string bundle = vorn::runtime::create_bundle_directory(&directory, &ignored);
  if (bundle.empty()) return nullptr;
  vorn::runtime::AneProgram* program = nullptr;
  // Every position in one evaluation.
  if (write_bundle(model, bundle)) program = vorn::runtime::ane_load_mlmodelc(bundle, ic, s, oc, s, name);
  // The program owns the bundle from here and removes it when finally released.
  if (program) program->bundle_directory = directory;
  if (!program) vorn::runtime::remove_owned_directory(directory);
  return program;
}

}  // namespace libvorn::graph
