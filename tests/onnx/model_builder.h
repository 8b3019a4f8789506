// Small ONNX models built in the tests, one node or a few at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "onnx/onnx_pb.h"

namespace vorn::onnx_import::test {

class ModelBuilder {
 public:
  // Sets IR version 8 and a single opset import with an empty domain at version `opset`; every
  // model built here starts from this graph named "g".
  explicit ModelBuilder(int opset = 13) {
    model_.set_ir_version(8);
    auto* o = model_.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    model_.mutable_graph()->set_name("g");
  }
  // An input or output; a negative dimension is symbolic, named "d<index>"
  // unless `symbol` names it.
  ModelBuilder& input(const std::string& name, int32_t type, const std::vector<int64_t>& dims,
                      const std::string& symbol = "") {
    // Appends to the graph's input list in call order, and the position in that list is the
    // position importers see.
    fill(model_.mutable_graph()->add_input(), name, type, dims, symbol);
    return *this;
  }
  ModelBuilder& output(const std::string& name, int32_t type, const std::vector<int64_t>& dims) {
    // Outputs take no symbol, so a negative dimension here is always named "d<index>".
    fill(model_.mutable_graph()->add_output(), name, type, dims, "");
    return *this;
  }
  // Adds an initializer with the given dims and values; an empty `dims` makes a scalar, and the
  // caller keeps the count of values equal to the product of dims.
  ModelBuilder& floats(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
    return *this;
  }
  ModelBuilder& ints(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int64_t>& values) {
    auto* t = model_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (int64_t d : dims) t->add_dims(d);
    for (int64_t v : values) t->add_int64_data(v);
    return *this;
  }
  // The node is named after its first output, or after the op when there are no outputs; an empty
  // input name such as "" in {"a", "", "hi"} leaves an optional input unset. The node is returned
  // by reference so attributes can be added with attr.
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out) {
    auto* n = model_.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(out.empty() ? op : out[0]);
    for (const auto& i : in) n->add_input(i);
    for (const auto& o : out) n->add_output(o);
    return *n;
  }
  // Static because it works on the node returned by node() and needs no builder state.
  static void attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  onnx::ModelProto& proto() { return model_; }
  // Serialises the model as it stands, so it is called after every input, initializer and node has
  // been added.
  std::string bytes() const { return model_.SerializeAsString(); }

 private:
  static void fill(onnx::ValueInfoProto* v, const std::string& name, int32_t type, const std::vector<int64_t>& dims,
                   const std::string& symbol) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(type);
    auto* shape = tt->mutable_shape();
    // With a symbol, every negative dimension shares that one name: dims {-1, 3, -1} with symbol
    // "n" give n, 3, n, but give d0, 3, d2 without one.
    for (size_t i = 0; i < dims.size(); ++i) {
      auto* d = shape->add_dim();
      if (dims[i] >= 0) {
        d->set_dim_value(dims[i]);
      } else {
        d->set_dim_param(symbol.empty() ? "d" + std::to_string(i) : symbol);
      }
    }
  }
  onnx::ModelProto model_;
};

}  // namespace vorn::onnx_import::test
