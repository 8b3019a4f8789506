/*
 * Finds fixed op sequences in an ONNX graph and replaces each with one node: layer normalisation,
 * the erf form of GELU, softmax attention, and a MatMul followed by an Add of constants. Matcher
 * indexes the graph once (the producer of each value, use counts and node positions) and records
 * removals and replacements without touching the node list, so fusers keep reading the original
 * nodes while matching. apply then rebuilds the list in one pass. Each fuser starts from an anchor
 * node, walks producers and sole users, and returns without change on any mismatch.
 */
#include "onnx/fuse_patterns.h"

#include <cmath>
#include <set>

#include "onnx/attributes.h"

namespace vorn::onnx_import {
namespace {

using onnx::NodeProto;

class Matcher {
 public:
  Matcher(onnx::GraphProto& graph, const ConstantTable& constants,
          const std::map<std::string, std::vector<int64_t>>& shapes)
      : graph_(graph), constants_(constants), shapes_(shapes) {
    // uses_ counts every appearance as a node input plus each graph output, so a value read twice
    // by one node counts 2. A graph output can therefore never look like a single-use
    // intermediate.
    for (int i = 0; i < graph.node_size(); ++i) {
      index_[&graph.node(i)] = i;
      for (const auto& o : graph.node(i).output()) producer_[o] = i;
      for (const auto& in : graph.node(i).input()) ++uses_[in];
    }
    for (const auto& o : graph.output()) ++uses_[o.name()];
  }

  // The node producing `value` if it has op type `op` and `value` has one user.
  const NodeProto* single_use(const std::string& value, const char* op) const {
    auto u = uses_.find(value);
    if (u == uses_.end() || u->second != 1) return nullptr;
    return produced_by(value, op);
  }
  const NodeProto* produced_by(const std::string& value, const char* op) const {
    auto p = producer_.find(value);
    // A producer already claimed by an earlier fusion counts as absent, so no node is fused twice.
    if (p == producer_.end() || removed_.count(p->second)) return nullptr;
    const NodeProto& n = graph_.node(p->second);
    return n.op_type() == op ? &n : nullptr;
  }
  int uses(const std::string& value) const {
    auto u = uses_.find(value);
    return u == uses_.end() ? 0 : u->second;
  }
  // A constant with one value, or NaN.
  double scalar(const std::string& value) const {
    auto c = constants_.find(value);
    // Returns NaN when the value is not constant or has more than one element. NaN compares
    // unequal to everything, so tests such as == 2 or <= -1e4 fail.
    return c != constants_.end() && c->second.numel() == 1 ? c->second.values[0] : NAN;
  }
  bool is_constant(const std::string& value) const { return constants_.count(value) != 0; }
  const std::vector<int64_t>* shape(const std::string& value) const {
    auto s = shapes_.find(value);
    return s == shapes_.end() ? nullptr : &s->second;
  }
  // Replaces `matched` by `fused`, placed where the last of them was.
  void replace(const std::vector<const NodeProto*>& matched, NodeProto fused) {
    int last = -1;
    for (const NodeProto* n : matched) {
      const int index = index_.at(n);
      removed_.insert(index);
      last = std::max(last, index);
    }
    // Putting the fused node at the highest matched index keeps it after every node it replaced.
    // The fused node's inputs were produced before those nodes read them.
    replacements_[last] = std::move(fused);
  }
  int apply() {
    google::protobuf::RepeatedPtrField<NodeProto> nodes;
    // A replacement takes the slot of its last removed node. Other removed nodes are dropped, and
    // unmarked nodes are copied in their original order.
    for (int i = 0; i < graph_.node_size(); ++i) {
      auto r = replacements_.find(i);
      if (r != replacements_.end()) {
        *nodes.Add() = r->second;
      } else if (!removed_.count(i)) {
        *nodes.Add() = graph_.node(i);
      }
    }
    graph_.mutable_node()->Swap(&nodes);
    return int(replacements_.size());
  }
  const onnx::GraphProto& graph() const { return graph_; }
  bool removed(int i) const { return removed_.count(i) != 0; }

 private:
  onnx::GraphProto& graph_;
  const ConstantTable& constants_;
  const std::map<std::string, std::vector<int64_t>>& shapes_;
  std::map<std::string, int> producer_, uses_;
  // Keyed by node address, which is only meaningful until apply swaps the node list.
  std::map<const NodeProto*, int> index_;
  std::set<int> removed_;
  std::map<int, NodeProto> replacements_;
};

// Relative tolerance of 1e-3 of b. Example: 1.4142 against sqrt 2 differs by about 1.4e-5, which
// is within 1.4e-3.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-3 * std::fabs(b); }

// The other input of a binary node, given one of them.
const std::string* other_input(const NodeProto& n, const std::string& one) {
  // Only binary nodes qualify. If both inputs equal `one`, input(1) is returned.
  if (n.input_size() != 2) return nullptr;
  if (n.input(0) == one) return &n.input(1);
  if (n.input(1) == one) return &n.input(0);
  return nullptr;
}

// The only user of `value` (a node with one of its inputs equal to it), if it has op type `op`.
const NodeProto* user_of(const Matcher& m, const std::string& value, const char* op) {
  // The use count is checked first. The scan then stops at the first live node reading the value,
  // and returns null if its op differs. A value whose only use is a graph output finds no node and
  // yields null.
  if (m.uses(value) != 1) return nullptr;
  for (int i = 0; i < m.graph().node_size(); ++i) {
    const NodeProto& n = m.graph().node(i);
    if (m.removed(i)) continue;
    for (const auto& in : n.input()) {
      if (in == value) return n.op_type() == op ? &n : nullptr;
    }
  }
  return nullptr;
}

void add_float(NodeProto& n, const char* name, float v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(v);
}

void add_int(NodeProto& n, const char* name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

// mean = ReduceMean(x); d = x - mean; v = ReduceMean(d^2); (d / Sqrt(v + eps)) * gamma [+ beta].
void fuse_layer_norm(Matcher& m, const NodeProto& mean) {
  // Axes must come from the attribute, and the mean must have exactly one user.
  if (mean.input_size() != 1 || m.uses(mean.output(0)) != 1) return;
  const std::string& x = mean.input(0);
  const std::vector<int64_t> axes = attr_ints(mean, "axes");
  const auto* xs = m.shape(x);
  if (!xs || axes.empty()) return;
  const int64_t rank = int64_t(xs->size());
  // The axes must be the last k dimensions in increasing order. With rank 4, [2,3] and [-2,-1]
  // pass, but [3,2] and [1,3] fail.
  for (size_t i = 0; i < axes.size(); ++i) {  // trailing, contiguous axes
    const int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a != rank - int64_t(axes.size()) + int64_t(i)) return;
  }
  const NodeProto* sub = user_of(m, mean.output(0), "Sub");
  // sub must compute x - mean, and d must have exactly two users: the Pow and the Div found below.
  if (!sub || sub->input(0) != x || m.uses(sub->output(0)) != 2) return;
  const std::string& d = sub->output(0);
  const NodeProto *pow = nullptr, *div = nullptr;
  for (int i = 0; i < m.graph().node_size(); ++i) {
    const NodeProto& n = m.graph().node(i);
    if (m.removed(i)) continue;
    // The Pow's exponent must be a constant 2.
    if (n.input_size() == 2 && n.input(0) == d && n.op_type() == "Pow" && m.scalar(n.input(1)) == 2) pow = &n;
    if (n.input_size() == 2 && n.input(0) == d && n.op_type() == "Div") div = &n;
  }
  if (!pow || !div) return;
  const NodeProto* var = user_of(m, pow->output(0), "ReduceMean");
  // The axes lists are compared as written, so [-1] against [3] does not match.
  if (!var || attr_ints(*var, "axes") != axes) return;
  const NodeProto* add = user_of(m, var->output(0), "Add");
  if (!add || add->input(0) != var->output(0)) return;
  const double eps = m.scalar(add->input(1));
  const NodeProto* sqrt = user_of(m, add->output(0), "Sqrt");
  // The epsilon must be a constant scalar added on the right, and the square root must feed only
  // the Div's denominator.
  if (std::isnan(eps) || !sqrt || div->input(1) != sqrt->output(0) || m.uses(sqrt->output(0)) != 1) return;
  const NodeProto* scale = user_of(m, div->output(0), "Mul");
  if (!scale) return;
  const std::string* gamma = other_input(*scale, div->output(0));
  if (!gamma || !m.is_constant(*gamma)) return;
  std::vector<const NodeProto*> matched = {&mean, sub, pow, var, add, sqrt, div, scale};
  // Beta is optional. If the next Add's other operand is not constant, that Add stays, and the
  // fused node ends at the Mul's output.
  const NodeProto* shift = user_of(m, scale->output(0), "Add");
  const std::string* beta = shift ? other_input(*shift, scale->output(0)) : nullptr;
  if (beta && !m.is_constant(*beta)) beta = nullptr;
  if (beta) matched.push_back(shift);
  NodeProto ln;
  ln.set_op_type("LayerNormalization");
  ln.set_name(mean.name() + "_fused_layer_norm");
  ln.add_input(x);
  ln.add_input(*gamma);
  if (beta) ln.add_input(*beta);
  ln.add_output(beta ? shift->output(0) : scale->output(0));
  // The first normalised axis is kept as written, possibly negative. Normalising from it to the
  // end matches the trailing-axes check above.
  add_int(ln, "axis", axes.front());
  add_float(ln, "epsilon", float(eps));
  m.replace(matched, ln);
}

// x * (Erf(x / sqrt 2) + 1) * 0.5 in the order PyTorch writes it.
void fuse_gelu(Matcher& m, const NodeProto& erf) {
  // The constant must be the right operand: Div by about 1.4142 or Mul by about 0.7071.
  const NodeProto* scaled = m.single_use(erf.input(0), "Div");
  bool divided = scaled != nullptr;
  if (!scaled) scaled = m.single_use(erf.input(0), "Mul");
  if (!scaled) return;
  const double c = m.scalar(scaled->input(1));
  if (!(divided ? near(c, std::sqrt(2.0)) : near(c, std::sqrt(0.5)))) return;
  const std::string& x = scaled->input(0);
  const NodeProto* plus = user_of(m, erf.output(0), "Add");
  const std::string* one = plus ? other_input(*plus, erf.output(0)) : nullptr;
  // The Add's other operand must be the constant 1, on either side.
  if (!one || m.scalar(*one) != 1) return;
  const NodeProto* times = user_of(m, plus->output(0), "Mul");
  const std::string* xx = times ? other_input(*times, plus->output(0)) : nullptr;
  // It must be multiplied by the same x, then by 0.5. A form that multiplies x by 0.5 first does
  // not match.
  if (!xx || *xx != x) return;
  const NodeProto* half = user_of(m, times->output(0), "Mul");
  const std::string* h = half ? other_input(*half, times->output(0)) : nullptr;
  if (!h || m.scalar(*h) != 0.5) return;
  NodeProto gelu;
  gelu.set_op_type("Gelu");
  gelu.set_name(erf.name() + "_fused_gelu");
  gelu.add_input(x);
  // Reusing the last Mul's output name leaves every consumer unchanged.
  gelu.add_output(half->output(0));
  m.replace({scaled, &erf, plus, times, half}, gelu);
}

// MatMul(Q, K^T) [/ c or * c] [masked by Where or an added mask] -> Softmax(last) -> MatMul(., V).
void fuse_attention(Matcher& m, const NodeProto& softmax, int opset) {
  const auto* ss = m.shape(softmax.input(0));
  if (!ss || ss->size() < 3) return;
  // The default axis is 1 before opset 13 and -1 from opset 13 on. Only the last axis is accepted,
  // so a rank-3 Softmax under an old opset needs an explicit axis 2.
  const int64_t axis = attr_int(softmax, "axis", opset < 13 ? 1 : -1);
  if (axis != -1 && axis != int64_t(ss->size()) - 1) return;
  const NodeProto* out = user_of(m, softmax.output(0), "MatMul");
  // The probabilities must be the left operand of the MatMul with V.
  if (!out || out->input(0) != softmax.output(0)) return;
  std::vector<const NodeProto*> matched = {&softmax, out};
  std::string scores = softmax.input(0), mask;
  int64_t mask_kind = kMaskNone;
  if (const NodeProto* where = m.single_use(scores, "Where")) {
    const double fill1 = m.scalar(where->input(1)), fill2 = m.scalar(where->input(2));
    // The branch holding a constant of -1e4 or less is the masked one. Fill in input 1 masks where
    // the condition holds (kMaskAttendWhereNot), and fill in input 2 masks where it does not.
    // Without such a fill the match is rejected.
    if (fill1 <= -1e4) {
      mask_kind = kMaskAttendWhereNot;
      scores = where->input(2);
    } else if (fill2 <= -1e4) {
      mask_kind = kMaskAttendWhere;
      scores = where->input(1);
    } else {
      return;
    }
    mask = where->input(0);
    matched.push_back(where);
  } else if (const NodeProto* add = m.single_use(scores, "Add")) {
    // The scores are taken to be the operand produced by Div, Mul or MatMul, and the other operand
    // becomes the mask. The mask need not be constant.
    const bool first = m.produced_by(add->input(0), "Div") || m.produced_by(add->input(0), "Mul") ||
                       m.produced_by(add->input(0), "MatMul");
    scores = add->input(first ? 0 : 1);
    mask = add->input(first ? 1 : 0);
    mask_kind = kMaskAdded;
    matched.push_back(add);
  }
  double scale = 1;
  if (const NodeProto* div = m.single_use(scores, "Div")) {
    // Division by c becomes multiplication by 1/c: c = 8 gives 0.125. A non-constant divisor or
    // factor yields NaN and is rejected below.
    scale = 1 / m.scalar(div->input(1));
    scores = div->input(0);
    matched.push_back(div);
  } else if (const NodeProto* mul = m.single_use(scores, "Mul")) {
    scale = m.scalar(mul->input(1));
    scores = mul->input(0);
    matched.push_back(mul);
  }
  const NodeProto* qk = m.single_use(scores, "MatMul");
  if (std::isnan(scale) || !qk) return;
  matched.push_back(qk);
  const auto *q = m.shape(qk->input(0)), *kt = m.shape(qk->input(1)), *v = m.shape(out->input(1));
  // Q, K^T and V must have the scores' rank, and their leading batch dimensions must match
  // exactly.
  if (!q || !kt || !v || q->size() != ss->size() || kt->size() != q->size() || v->size() != q->size()) return;
  for (size_t i = 0; i + 2 < q->size(); ++i) {
    if ((*q)[i] != (*kt)[i] || (*q)[i] != (*v)[i]) return;  // no broadcasting among q, k and v
  }
  NodeProto sdpa;
  sdpa.set_op_type(kFusedAttention);
  sdpa.set_name(softmax.name() + "_fused_attention");
  sdpa.add_input(qk->input(0));
  sdpa.add_input(qk->input(1));
  sdpa.add_input(out->input(1));
  sdpa.add_input(mask);
  sdpa.add_output(out->output(0));
  add_float(sdpa, "scale", float(scale));
  // The mask kind tells the consumer how to read the fourth input.
  add_int(sdpa, "mask", mask_kind);
  m.replace(matched, sdpa);
}

// MatMul by a constant [K, N] matrix, then Add of a constant [N] bias:
// MIL's linear, whose constant weight the engine packs once at load.
void fuse_linear(Matcher& m, const NodeProto& add) {
  if (add.input_size() != 2) return;
  // The MatMul may sit on either side of the Add, and the first side that matches is fused.
  for (int side = 0; side < 2; ++side) {
    const NodeProto* mm = m.single_use(add.input(side), "MatMul");
    const std::string& bias = add.input(1 - side);
    if (!mm || !m.is_constant(mm->input(1)) || !m.is_constant(bias)) continue;
    const auto *x = m.shape(mm->input(0)), *w = m.shape(mm->input(1)), *b = m.shape(bias);
    // x must have rank 1 to 3, W rank 2, and the bias shape must be exactly [N]. Example: W
    // [768,3072] needs b [3072], so a bias of [1,3072] is rejected.
    if (!x || !w || !b || x->empty() || x->size() > 3 || w->size() != 2 || *b != std::vector<int64_t>{(*w)[1]}) continue;
    NodeProto linear;
    linear.set_op_type(kFusedLinear);
    linear.set_name(mm->name() + "_fused_linear");
    linear.add_input(mm->input(0));
    linear.add_input(mm->input(1));
    linear.add_input(bias);
    linear.add_output(add.output(0));
    m.replace({mm, &add}, linear);
    return;
  }
}

}  // namespace

int fuse_patterns(onnx::GraphProto& graph, const ConstantTable& constants,
                  const std::map<std::string, std::vector<int64_t>>& shapes, int opset) {
  Matcher m(graph, constants, shapes);
  // Node indices stay stable here because the node list changes only in apply. Nodes absorbed by
  // an earlier match are skipped.
  for (int i = 0; i < graph.node_size(); ++i) {
    if (m.removed(i)) continue;
    const NodeProto& n = graph.node(i);
    if (n.op_type() == "ReduceMean") fuse_layer_norm(m, n);
    if (n.op_type() == "Erf") fuse_gelu(m, n);
    if (n.op_type() == "Softmax") fuse_attention(m, n, opset);
  }
  // After attention, whose scores may end in an Add of a constant mask.
  for (int i = 0; i < graph.node_size(); ++i) {
    if (m.removed(i)) continue;
    const NodeProto& n = graph.node(i);
    if (n.op_type() == "Add") fuse_linear(m, n);
  }
  // Returns the number of fused nodes written.
  return m.apply();
}

}  // namespace vorn::onnx_import
