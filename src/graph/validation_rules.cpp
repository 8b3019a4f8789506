/*
 * Checks one node against the rules of its operation. check_operation_rules rejects op codes
 * outside kOpRules and otherwise runs the entry at the node's op code; static_asserts keep one
 * entry per code, in code order. Each rule set works through a Rule, which reads the node's
 * operand and output shapes and weight byte count and appends prefixed messages to the shared
 * report. Rule sets report every failure they find, but return early where a later check would
 * read a missing operand or a meaningless value. Tensor ids are not bounds-checked here, and
 * validate calls in only for nodes whose ids are in range.
 */
#include "graph/validation_rules.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "frame/opcodes.h"

namespace libvorn::graph {

using vorn::frame::OpCode;

// Example: node 3 with op 5 gives "node 3 (op 5): ".
std::string node_prefix(const GraphNode& node) {
  return "node " + std::to_string(node.id) + " (op " + std::to_string(node.op) + "): ";
}

// No spaces follow the commas, so shape 1, 64, 1, 16 prints as [1,64,1,16].
std::string shape_text(const TensorShape& s) {
  return "[" + std::to_string(s.n) + "," + std::to_string(s.c) + "," + std::to_string(s.h) + "," +
         std::to_string(s.s) + "]";
}

namespace {

// What a rule reads of one node, and where it writes its failures.
struct Rule {
  // These refer to the caller's objects, and a Rule lives only inside check_operation_rules.
  const AneGraph& graph;
  const GraphNode& node;
  std::vector<std::string>& report;

  size_t n() const { return node.inputs.size(); }
  uint64_t bytes() const { return node.weights.size(); }
  // There is no bounds check on i, so rule sets test n() first or return when there is no operand.
  const TensorShape& in(size_t i) const { return graph.tensors[node.inputs[i]].shape; }
  const TensorShape& out() const { return graph.tensors[node.output].shape; }
  // Appends the message; returns false so that a "stop" rule can end the node.
  bool fail(const std::string& message) const {
    report.push_back(node_prefix(node) + message);
    return false;
  }
  bool weight_free(const char* what = "op is") const {
    // Returns true with no weight bytes and otherwise reports and returns false. The what argument
    // lets select word the message as "select is".
    return bytes() == 0 ||
           fail(std::string(what) + " weight-free but " + std::to_string(bytes()) + " weight bytes were provided");
  }
  bool inputs_exactly(size_t count, const std::string& what) const {
    // The message ends with the actual count, for example "requires exactly two inputs, got 3".
    return n() == count || fail(what + std::to_string(n()));
  }
  // The output must repeat the input's shape (normalisations, pwl_activation).
  void output_equals_input(const char* op_name) const {
    if (out() != in(0)) {
      fail(std::string(op_name) + " output shape must equal input shape " + shape_text(in(0)) + ", got " +
           shape_text(out()));
    }
  }
};

using RuleSet = void (*)(const Rule&);

void matmul_rules(const Rule& r) {
  // Returns on a wrong operand count, since in(0) might not exist.
  if (!r.inputs_exactly(1, "matmul requires exactly one input, got ")) return;
  const uint64_t ic = uint64_t(r.in(0).c), oc = uint64_t(r.out().c);
  // One fp16 value of 2 bytes is needed per input-output channel pair, so IC = 64 and OC = 128
  // need 16384 bytes.
  if (r.bytes() != 2 * ic * oc) {
    r.fail("weight size mismatch: expected " + std::to_string(2 * ic * oc) + " bytes (IC=" + std::to_string(ic) +
           " \xC3\x97 OC=" + std::to_string(oc) + " \xC3\x97 2), got " + std::to_string(r.bytes()));
  }
  // The projection keeps the sequence: a different declared S would describe
  // data the program does not write.
  if (r.out().s != r.in(0).s) {
    r.fail("matmul output seq must match input seq: expected " + std::to_string(r.in(0).s) + ", got " +
           std::to_string(r.out().s));
  }
}

// Every CONV2D node fails, whatever its operands or weights.
void conv2d_rules(const Rule& r) { r.fail("CONV2D is not supported in the graph API"); }

void layernorm_rules(const Rule& r) {
  if (!r.inputs_exactly(1, "layernorm requires exactly one input, got ")) return;
  const uint64_t c = uint64_t(r.out().c);
  // Gamma and beta each hold C fp16 values, so C = 768 needs 3072 bytes. C is read from the
  // output, which output_equals_input ties to the input.
  if (r.bytes() != 4 * c) {
    r.fail("weight size mismatch: expected " + std::to_string(4 * c) + " bytes (2 \xC3\x97 C \xC3\x97 2 for gamma+beta, C=" +
           std::to_string(c) + "), got " + std::to_string(r.bytes()));
  }
  r.output_equals_input("layernorm");
}

void rmsnorm_rules(const Rule& r) {
  if (!r.inputs_exactly(1, "rmsnorm requires exactly one input, got ")) return;
  const uint64_t c = uint64_t(r.out().c);
  // There is one fp16 scale per channel, so C = 512 needs 1024 bytes.
  if (r.bytes() != 2 * c) {
    r.fail("scale size mismatch: expected " + std::to_string(2 * c) + " bytes (C=" + std::to_string(c) +
           " \xC3\x97 2), got " + std::to_string(r.bytes()));
  }
  r.output_equals_input("rmsnorm");
}

void binary_rules(const Rule& r) {
  // Neither check stops the other, so both failures can be reported.
  r.weight_free();
  r.inputs_exactly(2, "requires exactly two inputs, got ");
}

void unary_rules(const Rule& r) {
  r.weight_free();
  r.inputs_exactly(1, "requires exactly one input, got ");
}

void transpose_rules(const Rule& r) {
  unary_rules(r);
  // unary_rules reports a wrong count without stopping, so this return keeps in(0) from being read
  // when there is no operand.
  if (r.n() == 0) return;
  const TensorShape& in = r.in(0);
  // C and S swap, so input [1,64,1,16] needs output [1,16,1,64].
  const TensorShape expected{1, in.s, 1, in.c};
  if (r.out() != expected) {
    r.fail("transpose output shape must be " + shape_text(expected) + ", got " + shape_text(r.out()));
  }
}

void reduce_prod_rules(const Rule& r) {
  r.weight_free();
  if (!r.inputs_exactly(1, "reduce_prod requires exactly one input, got ")) return;
  // A weight failure above does not stop this shape check.
  if (r.out().c != 1 || r.out().s != r.in(0).s) {
    r.fail("reduce_prod output shape must be [1,1,1,S] with S matching input");
  }
}

void scatter_rules(const Rule& r) {
  if (!r.inputs_exactly(2, "scatter-like op requires exactly two inputs (base, updates), got ")) return;
  if (r.bytes() == 0) {
    r.fail("scatter-like op requires static mask weights [1,C,1,S]");
    return;
  }
  if (r.in(0) != r.out() || r.in(1) != r.out()) r.fail("scatter-like op requires input/output shapes to match exactly");
  // One fp16 mask value is needed per output element, so output [1,4,1,8] needs 64 bytes.
  if (r.bytes() != 2 * r.out().numel()) {
    r.fail("scatter-like mask size mismatch: expected " + std::to_string(2 * r.out().numel()) +
           " bytes ([1,C,1,S] fp16), got " + std::to_string(r.bytes()));
  }
}

void gather_rules(const Rule& r) {
  // The operand count picks the form: with two operands the mask is an input, and with one it
  // comes from the weights.
  if (r.n() == 2) {
    if (r.bytes() != 0) r.fail("gather(dynamic) is weight-free; provide mask as second input");
    if (r.in(0) != r.out() || r.in(1) != r.out()) r.fail("gather(dynamic) requires x/mask/output shapes to match exactly");
  } else if (r.n() == 1) {
    if (r.bytes() == 0) {
      r.fail("gather(static) requires mask weights [1,C,1,S]");
      return;
    }
    if (r.in(0) != r.out()) r.fail("gather(static) requires input/output shapes to match exactly");
    if (r.bytes() != 2 * r.out().numel()) {
      r.fail("gather(static) mask size mismatch: expected " + std::to_string(2 * r.out().numel()) +
             " bytes ([1,C,1,S] fp16), got " + std::to_string(r.bytes()));
    }
  } else {
    r.fail("gather supports exactly one input (static mask) or two inputs (dynamic mask), got " +
           std::to_string(r.n()));
  }
}

void reshape_rules(const Rule& r) {
  r.weight_free();
  if (!r.inputs_exactly(1, "reshape requires exactly one input, got ")) return;
  // Only element counts are compared, so [1,4,1,8] may become [1,8,1,4].
  if (r.in(0).numel() != r.out().numel()) {
    r.fail("reshape requires equal input/output element counts: input numel=" + std::to_string(r.in(0).numel()) +
           ", output numel=" + std::to_string(r.out().numel()));
  }
}

void concat_rules(const Rule& r) {
  r.weight_free();
  if (!r.inputs_exactly(2, "concat requires exactly two inputs, got ")) return;
  const TensorShape &a = r.in(0), &b = r.in(1), &o = r.out();
  if (a.s != b.s) {
    r.fail("concat requires matching input seq dimensions, got " + std::to_string(a.s) + " and " + std::to_string(b.s));
  }
  if (o.s != a.s) {
    r.fail("concat output seq must match inputs: expected " + std::to_string(a.s) + ", got " + std::to_string(o.s));
  }
  // The sum is formed in 64 bits. For example, [1,3,1,8] and [1,5,1,8] need output [1,8,1,8].
  if (int64_t(o.c) != int64_t(a.c) + b.c) {
    r.fail("concat output channels must equal input0+input1: expected " + std::to_string(int64_t(a.c) + b.c) +
           ", got " + std::to_string(o.c));
  }
}

void slice_rules(const Rule& r) {
  r.weight_free();
  if (!r.inputs_exactly(1, "slice_by_index requires exactly one input, got ")) return;
  const TensorShape &in = r.in(0), &o = r.out();
  // This is only an upper bound: any output no larger than the input in both C and S passes.
  if (o.c > in.c || o.s > in.s) {
    r.fail("slice_by_index output dims must be <= input dims: input [1," + std::to_string(in.c) + ",1," +
           std::to_string(in.s) + "], output [1," + std::to_string(o.c) + ",1," + std::to_string(o.s) + "]");
  }
}

void reduce_rules(const Rule& r) {
  r.weight_free();
  if (!r.inputs_exactly(1, "reduce op requires exactly one input, got ")) return;
  if (r.out().c != 1) r.fail("reduce output channels must be 1, got " + std::to_string(r.out().c));
  if (r.out().s != r.in(0).s) {
    r.fail("reduce output seq must match input seq: expected " + std::to_string(r.in(0).s) + ", got " +
           std::to_string(r.out().s));
  }
}

void select_rules(const Rule& r) {
  r.weight_free("select is");
  if (!r.inputs_exactly(3, "select requires exactly 3 inputs (condition, x, y), got ")) return;
  // Only C and S are compared, so N and H are not checked here.
  auto same_cs = [](const TensorShape& a, const TensorShape& b) { return a.c == b.c && a.s == b.s; };
  if (!same_cs(r.in(0), r.in(1))) r.fail("select: condition and x shapes must match");
  if (!same_cs(r.in(1), r.in(2))) r.fail("select: x and y shapes must match");
  if (!same_cs(r.in(1), r.out())) r.fail("select: output shape must match input shapes");
}

void pixel_shuffle_rules(const Rule& r) {
  if (!r.inputs_exactly(1, "pixel_shuffle requires exactly one input, got ")) return;
  // The weights are the factor itself, one 4-byte int32 copied out with memcpy.
  if (r.bytes() != 4) {
    r.fail("pixel_shuffle requires 4 weight bytes (int32 upscale_factor), got " + std::to_string(r.bytes()));
    return;
  }
  int32_t f = 0;
  std::memcpy(&f, r.node.weights.data(), 4);
  const TensorShape& in = r.in(0);
  if (f < 1) r.fail("pixel_shuffle upscale_factor must be > 0, got " + std::to_string(f));
  // With f = 0 the modulo would divide by zero, so that case counts as divisible only when the
  // input has zero channels.
  const bool divisible = f == 0 ? in.c == 0 : int64_t(in.c) % f == 0;
  if (!divisible) {
    r.fail("pixel_shuffle input channels (" + std::to_string(in.c) + ") must be divisible by upscale_factor (" +
           std::to_string(f) + ")");
  }
  // The output check needs a positive factor that divides C.
  if (f < 1 || !divisible) return;
  // The fragment derives the output from the input and the factor.
  const int64_t c = in.c / f, s = int64_t(in.s) * f;
  if (r.out().n != 1 || r.out().h != 1 || r.out().c != c || r.out().s != s) {
    r.fail("pixel_shuffle output shape must be [1," + std::to_string(c) + ",1," + std::to_string(s) + "], got " +
           shape_text(r.out()));
  }
}

void pwl_activation_rules(const Rule& r) {
  if (!r.inputs_exactly(1, "pwl_activation requires exactly one input, got ")) return;
  // The weights are float32 values: x_min, x_max, then the samples. So 12 bytes hold one sample
  // and 20 bytes hold three.
  if (r.bytes() < 12 || r.bytes() % 4 != 0) {
    r.fail("pwl_activation weights must be at least 3 float32 values (x_min, x_max, sample[0]), got " +
           std::to_string(r.bytes()) + " bytes");
    return;
  }
  // This is reported without returning, so the bounds are still checked.
  if (r.bytes() < 16) r.fail("pwl_activation needs at least 2 samples (n_floats >= 4), got " + std::to_string(r.bytes() / 4));
  float bounds[2];
  // The first 8 bytes are x_min and x_max.
  std::memcpy(bounds, r.node.weights.data(), sizeof bounds);
  const std::string problem = pwl_bounds_problem(bounds[0], bounds[1]);
  if (!problem.empty()) r.fail("pwl_activation " + problem);
  r.output_equals_input("pwl_activation");
}

struct OpRules {
  OpCode op;
  RuleSet check;
};

// One entry per op code, in op-code order.
constexpr OpRules kOpRules[] = {
    {OpCode::MATMUL, matmul_rules},
    {OpCode::CONV2D, conv2d_rules},
    {OpCode::LAYER_NORM, layernorm_rules},
    {OpCode::GELU, unary_rules},
    {OpCode::SOFTMAX, unary_rules},
    {OpCode::ADD, binary_rules},
    {OpCode::MUL, binary_rules},
    {OpCode::TRANSPOSE, transpose_rules},
    {OpCode::CAST, unary_rules},
    {OpCode::SILU, unary_rules},
    {OpCode::RMSNORM, rmsnorm_rules},
    {OpCode::LAYERNORM, layernorm_rules},
    {OpCode::AVG_POOL, unary_rules},
    {OpCode::MAX_POOL, unary_rules},
    {OpCode::LOGICAL_AND, binary_rules},
    {OpCode::LOGICAL_OR, binary_rules},
    {OpCode::LOGICAL_XOR, binary_rules},
    {OpCode::REDUCE_PROD, reduce_prod_rules},
    {OpCode::SCATTER, scatter_rules},
    {OpCode::GATHER, gather_rules},
    {OpCode::SCATTER_ND, scatter_rules},
    {OpCode::SCATTER_ALONG_AXIS, scatter_rules},
    {OpCode::NEG, unary_rules},
    {OpCode::MOD, binary_rules},
    {OpCode::SINH, unary_rules},
    {OpCode::COSH, unary_rules},
    {OpCode::TAN, unary_rules},
    {OpCode::ASIN, unary_rules},
    {OpCode::ACOS, unary_rules},
    {OpCode::RESHAPE, reshape_rules},
    {OpCode::CONCAT, concat_rules},
    {OpCode::SLICE_BY_INDEX, slice_rules},
    {OpCode::REDUCE_SUM, reduce_rules},
    {OpCode::REDUCE_MEAN, reduce_rules},
    {OpCode::REDUCE_MAX, reduce_rules},
    {OpCode::SUB, binary_rules},
    {OpCode::REAL_DIV, binary_rules},
    {OpCode::SQRT, unary_rules},
    {OpCode::LOG, unary_rules},
    {OpCode::RSQRT, unary_rules},
    {OpCode::SELECT, select_rules},
    {OpCode::RELU, unary_rules},
    {OpCode::TANH, unary_rules},
    {OpCode::SIGMOID, unary_rules},
    {OpCode::HARDSWISH, unary_rules},
    {OpCode::LEAKY_RELU, unary_rules},
    {OpCode::ELU, unary_rules},
    {OpCode::PIXEL_SHUFFLE, pixel_shuffle_rules},
    {OpCode::PWL_ACTIVATION, pwl_activation_rules},
};
// A missing or extra entry fails the build.
static_assert(std::size(kOpRules) == vorn::frame::kOpCodeCount, "every op code needs its validation rules");

// Entry i must carry op code i, so that kOpRules[node.op] finds the node's own rules.
constexpr bool in_op_code_order() {
  for (size_t i = 0; i < std::size(kOpRules); ++i) {
    if (int32_t(kOpRules[i].op) != int32_t(i)) return false;
  }
  return true;
}
static_assert(in_op_code_order(), "kOpRules is indexed by op code");

}  // namespace

std::string pwl_bounds_problem(float x_min, float x_max) {
  // An empty result means the bounds are acceptable. NaN and infinities fail isfinite, and equal
  // bounds fail the strict test, so x_min = 1 with x_max = 1 gives a message.
  if (std::isfinite(x_min) && std::isfinite(x_max) && x_min < x_max) return "";
  char text[96];
  // snprintf cuts the message to fit the 96-byte buffer.
  std::snprintf(text, sizeof text, "x_min (%g) must be below x_max (%g), both finite", double(x_min), double(x_max));
  return text;
}

void check_operation_rules(const AneGraph& graph, const GraphNode& node, std::vector<std::string>& report) {
  const Rule rule{graph, node, report};
  // Codes outside the table are rejected before they are used as an index.
  if (node.op < 0 || node.op >= int32_t(std::size(kOpRules))) {
    rule.fail("unknown op code " + std::to_string(node.op));
    return;
  }
  kOpRules[node.op].check(rule);
}

}  // namespace libvorn::graph
