// node_to_fragment: the generator of every op code, with the arguments it
// takes from the node, and the layout of the node's weight files.
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "frame/opcodes.h"
#include "graph/mil_backend.h"
#include "mil/fragments/fragments.h"
#include "mil/weight_file.h"

namespace libvorn::graph {

namespace {

using vorn::frame::OpCode;
using vorn::mil::MilFragment;
namespace mil = vorn::mil;

// What a generator reads of one node: its first input's and its output's
// shapes, the value names and the weight file name.
struct NodeValues {
  // Every member is a reference, so a NodeValues must not outlive the graph, node, shapes and
  // names passed to node_to_fragment, which builds one per call.
  const AneGraph& graph;
  const GraphNode& node;
  const TensorShape& in;
  const TensorShape& o;
  const std::string& x;
  const std::string& out;

  // Unlike x, which the caller passes in, y and z are looked up from node.inputs[1] and
  // node.inputs[2], and they throw if the node has fewer inputs.
  std::string y() const { return operand_name(1); }
  std::string z() const { return operand_name(2); }
  const std::string& wf() const { return node.weight_file; }
  std::string operand_name(size_t i) const {
    // The index is bounded only by node.inputs and not by the op's arity: an ADD node with one
    // input throws here when binary calls y().
    if (i >= node.inputs.size()) {
      throw std::invalid_argument("MilBackend::node_to_fragment: node " + std::to_string(node.id) + " has no input " +
                                  std::to_string(i));
    }
    return value_name(node.inputs[i]);
  }
};

// How a node's weight bytes become weight files.
enum class WeightLayout {
  kRaw,              // the bytes as they are, in the node's weight file
  kTransposed,       // an IC x OC matrix stored as OC rows of IC values
  kGammaThenBeta,    // first half in the node's file, second half in its "b" file
};

// A row pairs an op code with its generator and with the weight layout that node_weight_files
// uses; kFragmentRows is indexed directly by op code.
struct FragmentRow {
  OpCode op;
  MilFragment (*lower)(const NodeValues&);  // null: the op has no generator
  WeightLayout weights;
};

using V = const NodeValues&;

// Unary generators on the output's shape: f(o.C, o.S, x, out).
template <MilFragment (*f)(int32_t, int32_t, const std::string&, const std::string&)>
MilFragment unary(V v) { return f(v.o.c, v.o.s, v.x, v.out); }
// The same on the input's shape.
template <MilFragment (*f)(int32_t, int32_t, const std::string&, const std::string&)>
MilFragment unary_of_input(V v) { return f(v.in.c, v.in.s, v.x, v.out); }
// Both operands are given the output's C and S; the second operand's name comes from input 1.
template <MilFragment (*f)(int32_t, int32_t, const std::string&, const std::string&, const std::string&)>
MilFragment binary(V v) { return f(v.o.c, v.o.s, v.x, v.y(), v.out); }
// Passes the input's C and S followed by the output's C and S, for ops whose shape changes, such
// as reshape and slicing.
template <MilFragment (*f)(int32_t, int32_t, int32_t, int32_t, const std::string&, const std::string&)>
MilFragment resize(V v) { return f(v.in.c, v.in.s, v.o.c, v.o.s, v.x, v.out); }

// Lowered as a convolution from in.c channels to o.c channels over o.s positions, reading the
// node's weight file; node_weight_files writes that file in the transposed layout.
MilFragment matmul(V v) { return mil::conv_fragment(v.in.c, v.o.c, v.o.s, v.x, v.out, v.wf()); }

// "w3.bin" gives "w3b.bin".
std::string beta_file(const std::string& weight_file) {
  // The last four characters are dropped whatever they are, and names shorter than four characters
  // keep nothing: "ab" gives "b.bin".
  return weight_file.substr(0, weight_file.size() >= 4 ? weight_file.size() - 4 : 0) + "b.bin";
}

MilFragment layernorm(V v) {
  // Gamma is read from the node's file and beta from the derived name; these must be the same two
  // files that node_weight_files writes for kGammaThenBeta.
  return mil::layernorm_fragment(v.in.c, v.in.s, v.x, v.out, v.wf(), beta_file(v.wf()), mil::kLayerNormEpsilon);
}
MilFragment rmsnorm(V v) { return mil::rmsnorm_fragment(v.in.c, v.in.s, v.x, v.out, v.wf()); }
MilFragment scatter(V v) { return mil::scatter_fragment(v.o.c, v.o.s, v.x, v.y(), v.out, v.wf()); }
MilFragment gather(V v) {
  // With one input the second operand comes from the node's weight file; with two or more inputs,
  // input 1 is the second operand and the weights are not read.
  if (v.node.inputs.size() == 1) return mil::gather_fragment(v.o.c, v.o.s, v.x, v.out, v.wf());
  return mil::gather2_fragment(v.o.c, v.o.s, v.x, v.y(), v.out);
}
MilFragment concat(V v) {
  // The second operand's channel count is read from the graph because NodeValues holds only the
  // first input's shape; .at(1) throws if there is a single input.
  const int32_t c1 = v.graph.tensor(v.node.inputs.at(1)).shape.c;
  return mil::concat_fragment(v.in.c, c1, v.o.s, v.x, v.y(), v.out);
}
MilFragment select(V v) { return mil::select_fragment(v.o.c, v.o.s, v.x, v.y(), v.z(), v.out); }
MilFragment pixel_shuffle(V v) {
  // factor stays 0 unless exactly four weight bytes were given; those bytes are read as one
  // native-endian int32.
  int32_t factor = 0;
  if (v.node.weights.size() == 4) std::memcpy(&factor, v.node.weights.data(), 4);
  return mil::pixel_shuffle_fragment(v.o.c, v.in.s, factor, v.x, v.out);
}
MilFragment pwl_activation(V v) {
  // The floats are read in the order libvorn_graph_add_pwl_activation packs them (x_min, x_max,
  // then the samples); bytes past a multiple of four are dropped.
  std::vector<float> values(v.node.weights.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), v.node.weights.data(), values.size() * 4);
  const float x_min = values.size() > 0 ? values[0] : 0.0f;
  const float x_max = values.size() > 1 ? values[1] : 0.0f;
  // Example: 24 weight bytes give 6 floats, so x_min is values[0], x_max is values[1], and 4
  // samples start at values[2]. With two floats or fewer, count is 0 and a null sample pointer is
  // passed.
  const uint32_t count = values.size() > 2 ? uint32_t(values.size() - 2) : 0;
  return mil::pwl_activation_fragment(v.o.c, v.o.s, count ? values.data() + 2 : nullptr, count, v.x, v.out, x_min,
                                      x_max);
}

constexpr WeightLayout kRaw = WeightLayout::kRaw;

// One entry per op code, in op-code order.
constexpr FragmentRow kFragmentRows[] = {
    {OpCode::MATMUL, matmul, WeightLayout::kTransposed},
    {OpCode::CONV2D, nullptr, kRaw},
    {OpCode::LAYER_NORM, layernorm, WeightLayout::kGammaThenBeta},
    {OpCode::GELU, unary<mil::gelu_fragment>, kRaw},
    {OpCode::SOFTMAX, unary<mil::softmax_fragment>, kRaw},
    {OpCode::ADD, binary<mil::add_fragment>, kRaw},
    {OpCode::MUL, binary<mil::mul_fragment>, kRaw},
    {OpCode::TRANSPOSE, unary_of_input<mil::transpose_fragment>, kRaw},
    {OpCode::CAST, nullptr, kRaw},
    {OpCode::SILU, unary<mil::silu_fragment>, kRaw},
    {OpCode::RMSNORM, rmsnorm, kRaw},
    {OpCode::LAYERNORM, layernorm, WeightLayout::kGammaThenBeta},
    {OpCode::AVG_POOL, unary<mil::avg_pool_fragment>, kRaw},
    {OpCode::MAX_POOL, unary<mil::max_pool_fragment>, kRaw},
    {OpCode::LOGICAL_AND, binary<mil::logical_and_fragment>, kRaw},
    {OpCode::LOGICAL_OR, binary<mil::logical_or_fragment>, kRaw},
    {OpCode::LOGICAL_XOR, binary<mil::logical_xor_fragment>, kRaw},
    {OpCode::REDUCE_PROD, unary_of_input<mil::reduce_prod_fragment>, kRaw},
    {OpCode::SCATTER, scatter, kRaw},
    {OpCode::GATHER, gather, kRaw},
    {OpCode::SCATTER_ND, scatter, kRaw},
    {OpCode::SCATTER_ALONG_AXIS, scatter, kRaw},
    {OpCode::NEG, unary<mil::neg_fragment>, kRaw},
    {OpCode::MOD, binary<mil::mod_fragment>, kRaw},
    {OpCode::SINH, unary<mil::sinh_fragment>, kRaw},
    {OpCode::COSH, unary<mil::cosh_fragment>, kRaw},
    {OpCode::TAN, unary<mil::tan_fragment>, kRaw},
    {OpCode::ASIN, unary<mil::asin_fragment>, kRaw},
    {OpCode::ACOS, unary<mil::acos_fragment>, kRaw},
    {OpCode::RESHAPE, resize<mil::reshape_fragment>, kRaw},
    {OpCode::CONCAT, concat, kRaw},
    {OpCode::SLICE_BY_INDEX, resize<mil::slice_by_index_fragment>, kRaw},
    {OpCode::REDUCE_SUM, unary_of_input<mil::reduce_sum_fragment>, kRaw},
    {OpCode::REDUCE_MEAN, unary_of_input<mil::reduce_mean_fragment>, kRaw},
    {OpCode::REDUCE_MAX, unary_of_input<mil::reduce_max_fragment>, kRaw},
    {OpCode::SUB, binary<mil::subtract_fragment>, kRaw},
    {OpCode::REAL_DIV, binary<mil::real_div_fragment>, kRaw},
    {OpCode::SQRT, unary<mil::sqrt_fragment>, kRaw},
    {OpCode::LOG, unary<mil::log_fragment>, kRaw},
    {OpCode::RSQRT, unary<mil::rsqrt_fragment>, kRaw},
    {OpCode::SELECT, select, kRaw},
    {OpCode::RELU, unary<mil::relu_fragment>, kRaw},
    {OpCode::TANH, unary<mil::tanh_fragment>, kRaw},
    {OpCode::SIGMOID, unary<mil::sigmoid_fragment>, kRaw},
    {OpCode::HARDSWISH, unary<mil::hardswish_fragment>, kRaw},
    {OpCode::LEAKY_RELU, unary<mil::leaky_relu_fragment>, kRaw},
    {OpCode::ELU, unary<mil::elu_fragment>, kRaw},
    {OpCode::PIXEL_SHUFFLE, pixel_shuffle, kRaw},
    {OpCode::PWL_ACTIVATION, pwl_activation, kRaw},
};
// Together with the order check below, this makes the table dense: an op code added without a row
// fails to compile.
static_assert(std::size(kFragmentRows) == vorn::frame::kOpCodeCount, "every op code needs its lowering");

// Evaluated at compile time; row i must carry op code i so that row_of can index the table by the
// op value.
constexpr bool in_op_code_order() {
  for (size_t i = 0; i < std::size(kFragmentRows); ++i) {
    if (int32_t(kFragmentRows[i].op) != int32_t(i)) return false;
  }
  return true;
}
static_assert(in_op_code_order(), "kFragmentRows is indexed by op code");

const FragmentRow& row_of(int32_t op) {
  // Negative op codes, op codes past the end and rows with a null generator (CONV2D and CAST) all
  // fail the same way, which catches the op codes that add_op left unchecked.
  if (op < 0 || op >= int32_t(std::size(kFragmentRows)) || !kFragmentRows[op].lower) {
    throw std::runtime_error("MilBackend::node_to_fragment: unsupported op " + std::to_string(op));
  }
  return kFragmentRows[op];
}

const TensorShape& first_input_shape(const AneGraph& graph, const GraphNode& node) {
  if (node.inputs.empty()) {
    throw std::out_of_range("MilBackend: node " + std::to_string(node.id) + " has no inputs");
  }
  return graph.tensor(node.inputs[0]).shape;
}

}  // namespace

MilFragment MilBackend::node_to_fragment(const AneGraph& graph, const GraphNode& node, const std::string& x,
                                         const std::string& out) {
  // The row lookup comes first, so an unsupported op is reported before any tensor is looked up;
  // graph.tensor throws std::out_of_range for an unknown id.
  const FragmentRow& row = row_of(node.op);
  const NodeValues values{graph, node, first_input_shape(graph, node), graph.tensor(node.output).shape, x, out};
  return row.lower(values);
}

std::vector<mil::WeightFile> MilBackend::node_weight_files(const AneGraph& graph, const GraphNode& node) {
  // A node with no weights, or with no file name, contributes no files whatever its layout.
  if (node.weight_file.empty() || node.weights.empty()) return {};
  const std::vector<uint8_t>& bytes = node.weights;
  switch (row_of(node.op).weights) {
    case WeightLayout::kTransposed: {
      // The 1x1 convolution reads its weight as [OC, IC, 1, 1].
      const int64_t rows = first_input_shape(graph, node).c;
      const int64_t cols = graph.tensor(node.output).shape.c;
      // The product is formed in int64, so large channel counts do not wrap in 32 bits before the
      // comparison.
      if (uint64_t(rows * cols * 2) != bytes.size()) {
        throw std::invalid_argument("MilBackend: node " + std::to_string(node.id) + " has " +
                                    std::to_string(bytes.size()) + " weight bytes for a " + std::to_string(rows) +
                                    " x " + std::to_string(cols) + " fp16 matrix");
      }
      // The bytes are copied into uint16 storage so the transposer reads fp16 values; the sizes
      // agree exactly because of the check above.
      std::vector<uint16_t> values(size_t(rows * cols));
      std::memcpy(values.data(), bytes.data(), bytes.size());
      return {{node.weight_file, mil::build_weight_fp16_transposed(values.data(), rows, cols).bytes}};
    }
    case WeightLayout::kGammaThenBeta: {
      // The buffer is split into a gamma half and a beta half; the beta half goes to the file name
      // that layernorm derives with beta_file.
      mil::GammaBeta halves = mil::build_gamma_beta(bytes.data(), bytes.size());
      return {{node.weight_file, std::move(halves.gamma.bytes)},
              {beta_file(node.weight_file), std::move(halves.beta.bytes)}};
    }
    case WeightLayout::kRaw:
      break;
  }
  // kRaw rows write the caller's bytes unchanged to the node's single file.
  return {{node.weight_file, mil::build_weight_raw(bytes.data(), bytes.size()).bytes}};
}

}  // namespace libvorn::graph
