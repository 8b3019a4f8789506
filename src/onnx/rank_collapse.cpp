/*
 * Shrinks every non-constant value whose rank is above kMaxRank to a held form of at most five
 * dimensions by multiplying its leading dimensions together, and rewrites the nodes that read or
 * write such values. collapse_high_ranks first asks plan_node for a Plan for each such node, and
 * if any node gets none it gives up and changes nothing. Then a Rewriter, which shares the
 * caller's shape map and constant table, adds Reshape nodes and new constants under unused names
 * while the node list is rebuilt in order. Reshape-like ops become a single Reshape, elementwise
 * ops compute on merged views, and transposes permute merged runs of dimensions.
 */
#include "onnx/rank_collapse.h"

#include <algorithm>
#include <optional>
#include <set>

#include "onnx/attributes.h"

namespace vorn::onnx_import {
namespace {

using onnx::NodeProto;

constexpr size_t kMaxRank = 5;
constexpr int32_t kInt64 = 7;  // TensorProto.INT64

// Ops whose result is their operands broadcast together, element by element,
// with no attribute that names a dimension.
const std::set<std::string> kElementwise = {
    "Add", "Sub", "Mul", "Div", "Mod", "Pow", "Neg", "Abs", "Sqrt", "Reciprocal", "Exp", "Log", "Floor", "Ceil",
    "Round", "Sign", "Sin", "Cos", "Tan", "Asin", "Acos", "Atan", "Sinh", "Cosh", "Atanh", "Min", "Max", "Sum",
    "Mean", "Erf", "Tanh", "Sigmoid", "Relu", "LeakyRelu", "Elu", "Selu", "Celu", "Softplus", "Softsign",
    "HardSigmoid", "HardSwish", "ThresholdedRelu", "Gelu", "Clip", "Where", "Equal", "Less", "Greater",
    "LessOrEqual", "GreaterOrEqual", "Not", "And", "Or", "Xor", "Cast"};

// Ops that only give their input's elements, in order, another shape.
const std::set<std::string> kReshapes = {"Reshape", "Flatten", "Squeeze", "Unsqueeze", "Identity"};

// How one node computes on merged views: each operand's view (none for an
// operand left as it is), the result's view and, for a transpose, the
// permutation of the views.
struct Plan {
  // One entry per node input; nullopt leaves that input as it is.
  std::vector<std::optional<Dims>> input_views;
  // The shape the node's output takes before it is reshaped to its held form.
  Dims output_view;
  // Filled only for transposes: the permutation over the merged views.
  std::vector<int64_t> perm;
  // When set, the node is replaced by a single Reshape of input 0 to the held output form.
  bool reshape_only = false;
};

// Returns null when the value's shape is unknown, and the plan functions treat that as
// unplannable.
const Dims* dims_of(const std::map<std::string, ValueShape>& shapes, const std::string& name) {
  auto s = shapes.find(name);
  return s == shapes.end() ? nullptr : &s->second.dims;
}

// Output dimensions grouped into runs over which every operand is either
// whole or broadcast throughout; dimensions of size 1 drop out.
std::optional<Plan> plan_elementwise(const NodeProto& node, const std::map<std::string, ValueShape>& shapes) {
  const Dims* out = dims_of(shapes, node.output(0));
  if (!out || node.output_size() != 1) return std::nullopt;
  const size_t rank = out->size();
  std::vector<Dims> aligned(size_t(node.input_size()));
  for (int k = 0; k < node.input_size(); ++k) {
    if (node.input(k).empty()) continue;
    const Dims* in = dims_of(shapes, node.input(k));
    if (!in || in->size() > rank) return std::nullopt;
    // Inputs are right-aligned to the output rank by prefixing 1s, the same alignment broadcasting
    // uses.
    aligned[size_t(k)].assign(rank - in->size(), 1);
    aligned[size_t(k)].insert(aligned[size_t(k)].end(), in->begin(), in->end());
  }
  // Operands of the result's shape compute in the form it is held in; a
  // scalar broadcasts as it is (Clip's bounds must stay scalars).
  auto is_scalar = [&](int k) { return node.input(k).empty() || dims_of(shapes, node.input(k))->empty(); };
  // When every non-scalar operand has exactly the output's shape, all of them take the output's
  // held form; for example, [2,3,4,5,6,7] everywhere becomes [6,4,5,6,7].
  bool all_whole = true;
  for (int k = 0; k < node.input_size(); ++k) {
    all_whole = all_whole && (is_scalar(k) || *dims_of(shapes, node.input(k)) == *out);
  }
  if (all_whole) {
    Plan plan;
    plan.output_view = held_dims(*out);
    for (int k = 0; k < node.input_size(); ++k) {
      plan.input_views.push_back(is_scalar(k) ? std::nullopt : std::optional<Dims>(plan.output_view));
    }
    return plan;
  }
  // Each group: which operands are whole over it, and the dimensions it spans.
  std::vector<std::pair<std::vector<bool>, std::vector<size_t>>> groups;
  for (size_t i = 0; i < rank; ++i) {
    if ((*out)[i] == 1) continue;
    std::vector<bool> whole;
    // An operand is whole over a dimension when its extent equals the output's there. An omitted
    // input has an empty aligned entry and counts as broadcast.
    for (const Dims& a : aligned) whole.push_back(!a.empty() && a[i] == (*out)[i]);
    // Adjacent dimensions with the same pattern merge. Output [2,3,4,5,6,7] with A of that shape
    // and B [5,6,7] gives dims 0–2 (whole in A only) and dims 3–5 (whole in both). So the output
    // view is [24,210], A's view is [24,210] and B's is [1,210].
    if (groups.empty() || groups.back().first != whole) groups.push_back({whole, {}});
    groups.back().second.push_back(i);
  }
  // Patterns that alternate too often cannot fit into five dimensions, so the node is left
  // unplanned.
  if (groups.size() > kMaxRank) return std::nullopt;
  Plan plan;
  plan.input_views.resize(aligned.size());
  for (const auto& [whole, span] : groups) {
    int64_t size = 1;
    for (size_t i : span) size *= (*out)[i];
    plan.output_view.push_back(size);
  }
  // If every output dimension has size 1, the view is [1].
  if (plan.output_view.empty()) plan.output_view = {1};
  for (size_t k = 0; k < aligned.size(); ++k) {
    // Scalars and omitted inputs keep nullopt, so they broadcast as they are.
    if (is_scalar(int(k))) continue;
    Dims view;
    for (size_t g = 0; g < groups.size(); ++g) view.push_back(groups[g].first[k] ? plan.output_view[g] : 1);
    if (view.empty()) view = {1};
    plan.input_views[k] = view;
  }
  return plan;
}

// Output dimensions that are adjacent and in order in the input too merge;
// dimensions of size 1 drop out.
std::optional<Plan> plan_transpose(const NodeProto& node, const std::map<std::string, ValueShape>& shapes) {
  const Dims* in = dims_of(shapes, node.input(0));
  const Dims* out = dims_of(shapes, node.output(0));
  if (!in || !out) return std::nullopt;
  std::vector<int64_t> perm = attr_ints(node, "perm");
  if (perm.empty()) {
    for (size_t i = in->size(); i-- > 0;) perm.push_back(int64_t(i));
  }
  // A perm whose length does not match the input rank leaves the node unplanned.
  if (perm.size() != in->size()) return std::nullopt;
  // Position of each input dimension among those above size 1.
  std::vector<int64_t> position(in->size(), -1);
  int64_t kept = 0;
  for (size_t i = 0; i < in->size(); ++i) {
    if ((*in)[i] != 1) position[i] = kept++;
  }
  // Runs of output dimensions, each a range [first, last] of positions.
  std::vector<std::pair<int64_t, int64_t>> runs;
  // Walking perm in output order, a position one above the current run's end extends that run; any
  // other position starts a new run.
  for (int64_t p : perm) {
    if (p < 0 || p >= int64_t(in->size())) return std::nullopt;
    const int64_t at = position[size_t(p)];
    // Size-1 dimensions have no position, so they vanish without breaking or extending a run.
    if (at < 0) continue;
    if (!runs.empty() && runs.back().second + 1 == at) {
      runs.back().second = at;
    } else {
      runs.push_back({at, at});
    }
  }
  if (runs.size() > kMaxRank) return std::nullopt;
  Plan plan;
  plan.input_views.resize(1);
  // With zero or one run, the kept dimensions stay in their original order, so the transpose only
  // reshapes.
  if (runs.size() <= 1) {
    plan.reshape_only = true;
    return plan;
  }
  std::vector<size_t> by_start(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) by_start[r] = r;
  // Sorting runs by their first position gives the order in which they appear in the input.
  std::sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) { return runs[a].first < runs[b].first; });
  std::vector<int64_t> rank_of_run(runs.size());
  Dims kept_dims;
  for (int64_t d : *in) {
    if (d != 1) kept_dims.push_back(d);
  }
  Dims in_view;
  // Worked example: in [2,3,4,5,6,7] with perm [0,1,2,5,3,4] gives runs [0,2], [5,5] and [3,4]. In
  // input order their sizes are 24, 30 and 7, so in_view is [24,30,7].
  for (size_t s = 0; s < by_start.size(); ++s) {
    const auto [first, last] = runs[by_start[s]];
    int64_t size = 1;
    for (int64_t p = first; p <= last; ++p) size *= kept_dims[size_t(p)];
    in_view.push_back(size);
    rank_of_run[by_start[s]] = int64_t(s);
  }
  // perm holds each output run's rank in input order, so the example gives perm [0,2,1] and
  // output_view [24,7,30].
  for (size_t r = 0; r < runs.size(); ++r) {
    plan.perm.push_back(rank_of_run[r]);
    plan.output_view.push_back(in_view[size_t(rank_of_run[r])]);
  }
  plan.input_views[0] = in_view;
  return plan;
}

std::optional<Plan> plan_node(const NodeProto& node, const std::map<std::string, ValueShape>& shapes) {
  if (kReshapes.count(node.op_type())) {
    // Reshape-like ops need a single output with a known shape; the rewrite keeps only their input
    // 0.
    if (node.output_size() != 1 || !dims_of(shapes, node.output(0))) return std::nullopt;
    Plan plan;
    plan.reshape_only = true;
    return plan;
  }
  if (node.op_type() == "Transpose") return plan_transpose(node, shapes);
  if (kElementwise.count(node.op_type())) return plan_elementwise(node, shapes);
  // Any other op touching a high-rank value gets no plan, which stops the whole collapse.
  return std::nullopt;
}

class Rewriter {
 public:
  Rewriter(const onnx::GraphProto& graph, std::map<std::string, ValueShape>& shapes, ConstantTable& constants)
      : shapes_(shapes), constants_(constants) {
    // Every name already in use, whether in shapes, constants, node inputs and outputs, or graph
    // inputs and outputs, is reserved here so that fresh names cannot collide with it.
    for (const auto& [name, v] : shapes) taken_.insert(name);
    for (const auto& [name, t] : constants) taken_.insert(name);
    for (const NodeProto& node : graph.node()) {
      taken_.insert(node.input().begin(), node.input().end());
      taken_.insert(node.output().begin(), node.output().end());
    }
    for (const auto& v : graph.input()) taken_.insert(v.name());
    for (const auto& v : graph.output()) taken_.insert(v.name());
  }

  // A value name the graph does not use yet.
  std::string fresh(const std::string& base) {
    std::string name = base + "_r5";
    // For example, base x gives x_r5, then x_r5_2, x_r5_3 and so on while those are taken. Each
    // name handed out is reserved as well.
    for (int n = 2; !taken_.insert(name).second; ++n) name = base + "_r5_" + std::to_string(n);
    return name;
  }

  // A new constant of the given shape, named after `hint`.
  std::string constant(const std::string& hint, Tensor t) {
    const std::string name = fresh(hint);
    // A new constant is registered in both the shape map and the constant table.
    shapes_[name] = ValueShape{t.elem_type, t.dims};
    constants_[name] = std::move(t);
    return name;
  }

  // `value` seen with the shape `view`: a reshaped constant or a Reshape node.
  std::string view_of(const std::string& value, const Dims& view, const std::string& node_name,
                      google::protobuf::RepeatedPtrField<NodeProto>& nodes) {
    // A constant operand gets a new constant holding the same values under the view's dims, and
    // the original constant is left in place.
    auto c = constants_.find(value);
    if (c != constants_.end()) {
      Tensor t = c->second;
      t.dims = view;
      return constant(value, std::move(t));
    }
    // Any other value gets a fresh name with the view's shape. That name is produced by a Reshape
    // appended now, ahead of the node that will read it.
    const std::string name = fresh(value);
    shapes_[name] = ValueShape{shapes_.at(value).elem_type, view};
    reshape(value, name, view, node_name, nodes);
    return name;
  }

  void reshape(const std::string& from, const std::string& to, const Dims& dims, const std::string& node_name,
               google::protobuf::RepeatedPtrField<NodeProto>& nodes) {
    // The shape operand is a rank-1 INT64 tensor that lists the target dims.
    Tensor shape{kInt64, {int64_t(dims.size())}, std::vector<double>(dims.begin(), dims.end())};
    NodeProto* r = nodes.Add();
    r->set_op_type("Reshape");
    r->set_name(node_name + "_reshape");
    r->add_input(from);
    r->add_input(constant(to + "_shape", std::move(shape)));
    r->add_output(to);
  }

 private:
  std::map<std::string, ValueShape>& shapes_;
  ConstantTable& constants_;
  std::set<std::string> taken_;
};

// Overwrites the ints of the last attribute named perm, or adds that attribute when the node has
// none.
void set_perm(NodeProto& node, const std::vector<int64_t>& perm) {
  onnx::AttributeProto* attribute = nullptr;
  for (auto& a : *node.mutable_attribute()) {
    if (a.name() == "perm") attribute = &a;
  }
  if (!attribute) {
    attribute = node.add_attribute();
    attribute->set_name("perm");
    attribute->set_type(onnx::AttributeProto::INTS);
  }
  attribute->clear_ints();
  for (int64_t p : perm) attribute->add_ints(p);
}

}  // namespace

// Worked example: rank 6 [2,3,4,5,6,7] merges its first two dimensions into [6,4,5,6,7]; any rank
// up to 5 is returned unchanged.
Dims held_dims(const Dims& dims) {
  if (dims.size() <= kMaxRank) return dims;
  const size_t merged = dims.size() - kMaxRank + 1;
  Dims held = {1};
  for (size_t i = 0; i < merged; ++i) held[0] *= dims[i];
  held.insert(held.end(), dims.begin() + long(merged), dims.end());
  return held;
}

bool collapse_high_ranks(onnx::GraphProto& graph, std::map<std::string, ValueShape>& shapes,
                         ConstantTable& constants) {
  std::set<std::string> high;
  for (const auto& [name, v] : shapes) {
    // Constants are never collapsed; plans and view_of read them at their full dims.
    if (v.dims.size() <= kMaxRank || constants.count(name)) continue;
    checked_numel(v.dims, "value '" + name + "'");  // the merged sizes cannot overflow
    high.insert(name);
  }
  if (high.empty()) return false;
  auto touches = [&](const NodeProto& node) {
    for (const auto& v : node.input()) if (high.count(v)) return true;
    for (const auto& v : node.output()) if (high.count(v)) return true;
    return false;
  };
  // Every plan is made before anything changes: one node that needs its
  // dimensions apart leaves the whole graph as it was.
  std::vector<std::optional<Plan>> plans;
  // Nodes that touch no high-rank value get an empty plan and are moved over unchanged.
  for (const NodeProto& node : graph.node()) {
    if (!touches(node)) {
      plans.emplace_back();
      continue;
    }
    plans.push_back(plan_node(node, shapes));
    // Returning here leaves the graph, the shapes and the constants exactly as they were.
    if (!plans.back()) return false;
  }

  Rewriter rewriter(graph, shapes, constants);
  google::protobuf::RepeatedPtrField<NodeProto> nodes;
  for (int n = 0; n < graph.node_size(); ++n) {
    NodeProto& node = *graph.mutable_node(n);
    const std::optional<Plan>& plan = plans[size_t(n)];
    if (!plan) {
      nodes.Add()->Swap(&node);
      continue;
    }
    const std::string output = node.output(0);
    // The held form is computed from the output's full dims, which shapes still holds because high
    // values are switched to held dims only at the end.
    const Dims held = held_dims(shapes.at(output).dims);
    if (plan->reshape_only) {
      // The whole node becomes one Reshape from input 0 to the output name, and the original node
      // is not kept.
      rewriter.reshape(node.input(0), output, held, node.name(), nodes);
      continue;
    }
    for (size_t k = 0; k < plan->input_views.size(); ++k) {
      const std::optional<Dims>& view = plan->input_views[k];
      if (!view) continue;
      const Dims& dims = shapes.at(node.input(int(k))).dims;
      // An input already in the view's form needs no reshape. Constants are compared at their full
      // dims, and other values at their held dims, which equal the full dims for rank 5 or less.
      if (*view == (constants.count(node.input(int(k))) ? dims : held_dims(dims))) continue;
      node.set_input(int(k), rewriter.view_of(node.input(int(k)), *view, node.name(), nodes));
    }
    if (!plan->perm.empty()) set_perm(node, plan->perm);
    // If the computed view differs from the held form, the node writes to a fresh value instead. A
    // Reshape after it then restores the original output name, so downstream nodes are unaffected.
    const bool reshaped = plan->output_view != held;
    const std::string view_name = reshaped ? rewriter.fresh(output) : output;
    if (reshaped) {
      shapes[view_name] = ValueShape{shapes.at(output).elem_type, plan->output_view};
      node.set_output(0, view_name);
    }
    nodes.Add()->Swap(&node);
    // This Reshape follows the node in the list and is named after it.
    if (reshaped) rewriter.reshape(view_name, output, held, nodes.rbegin()->name(), nodes);
  }
  graph.mutable_node()->Swap(&nodes);
  // Only now do high-rank values get their held dims in shapes, after every read of their full
  // dims is done.
  for (const std::string& name : high) shapes[name].dims = held_dims(shapes[name].dims);
  return true;
}

}  // namespace vorn::onnx_import
