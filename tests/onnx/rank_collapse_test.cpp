// Values of rank 6 computed on merged views: broadcasting, a pixel-shuffle
// transpose and reshapes run against plain loops, the boundary holds rank 6
// with its leading dimensions merged, and a graph where some op needs the
// dimensions apart is refused as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "libvorn.h"
#include "onnx/importer.h"
#include "onnx/model_builder.h"

namespace vorn::onnx_import {
namespace {

using test::ModelBuilder;
using TP = onnx::TensorProto;

void set_ints(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) a->add_ints(v);
}

// x [2, 3, 2, 2, 3, 2] plus c [1, 3, 1, 1, 3, 1] is a; z = relu(a); k is a
// clipped above 1.5 (no lower bound); y is a transposed by
// [0, 1, 4, 2, 5, 3] and reshaped to [2, 3, 6, 4].
TEST(OnnxRankCollapse, BroadcastTransposeAndReshapeOfRankSixMatchPlainLoops) {
  const std::vector<int64_t> xd = {2, 3, 2, 2, 3, 2};
  std::vector<float> x(144), c(9);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 17) - 8) * 0.25f;
  for (size_t i = 0; i < c.size(); ++i) c[i] = float(int(i * 5 % 9) - 4) * 0.5f;
  ModelBuilder m;
  m.input("x", TP::FLOAT, xd).output("y", TP::FLOAT, {2, 3, 6, 4}).output("z", TP::FLOAT, xd);
  m.output("k", TP::FLOAT, xd);
  m.floats("c", {1, 3, 1, 1, 3, 1}, c);
  m.floats("hi", {}, {1.5f});
  m.ints("shape", {4}, {2, 3, 6, 4});
  m.node("Add", {"x", "c"}, {"a"});
  m.node("Relu", {"a"}, {"z"});
  m.node("Clip", {"a", "", "hi"}, {"k"});
  set_ints(m.node("Transpose", {"a"}, {"t"}), "perm", {0, 1, 4, 2, 5, 3});
  m.node("Reshape", {"t", "shape"}, {"y"});
  const std::string bytes = m.bytes();

  const ImportedProgram program = import_onnx(bytes, "", {});
  EXPECT_EQ(program.inputs.at(0).dims, (Dims{6, 2, 2, 3, 2}));
  EXPECT_EQ(program.outputs.at(0).dims, (Dims{2, 3, 6, 4}));
  EXPECT_EQ(program.outputs.at(1).dims, (Dims{6, 2, 2, 3, 2}));

  libvorn_mil_t* h = libvorn_onnx_load_bytes(bytes.data(), bytes.size(), nullptr, 0);
  ASSERT_NE(h, nullptr) << libvorn_last_error();
  std::vector<float> y(144, -100.f), z(144, -100.f), clipped(144, -100.f);
  libvorn_named_input_t in{"x", x.data(), x.size() * sizeof(float)};
  libvorn_named_output_t out[] = {{"y", y.data(), y.size() * sizeof(float)},
                                  {"z", z.data(), z.size() * sizeof(float)},
                                  {"k", clipped.data(), clipped.size() * sizeof(float)}};
  ASSERT_EQ(libvorn_mil_execute_named(h, &in, 1, out, 3), LIBVORN_OK) << libvorn_last_error();
  libvorn_mil_release(h);

  // a[n, k, p, q, h, w] at ((((n * 3 + k) * 2 + p) * 2 + q) * 3 + h) * 2 + w.
  for (int n = 0; n < 2; ++n) {
    for (int k = 0; k < 3; ++k) {
      for (int p = 0; p < 2; ++p) {
        for (int q = 0; q < 2; ++q) {
          for (int hh = 0; hh < 3; ++hh) {
            for (int w = 0; w < 2; ++w) {
              const size_t at = size_t(((((n * 3 + k) * 2 + p) * 2 + q) * 3 + hh) * 2 + w);
              const double a = double(x[at]) + double(c[size_t(k * 3 + hh)]);
              EXPECT_NEAR(z[at], std::max(a, 0.0), 1e-2) << at;
              EXPECT_NEAR(clipped[at], std::min(a, 1.5), 1e-2) << at;
              // t[n, k, h, p, w, q], which y holds in the same order.
              const size_t t_at = size_t(((((n * 3 + k) * 3 + hh) * 2 + p) * 2 + w) * 2 + q);
              EXPECT_NEAR(y[t_at], a, 1e-2) << t_at;
            }
          }
        }
      }
    }
  }
}

std::string import_error(const ModelBuilder& m) {
  try {
    import_onnx(m.bytes(), "", {});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(imported)";
}

// Merging would change the result (a reduction over one of the dimensions),
// or leave more than five groups (operands that alternate between whole and
// broadcast): the importer refuses rather than computing on merged views.
TEST(OnnxRankCollapse, RefusesWhenAnOpNeedsTheDimensionsApart) {
  const std::vector<int64_t> xd = {2, 3, 2, 3, 2, 3};
  ModelBuilder reduced;
  reduced.input("x", TP::FLOAT, xd).output("s", TP::FLOAT, {2, 3, 1, 3, 2, 3});
  reduced.ints("axes", {1}, {2});
  reduced.node("Relu", {"x"}, {"r"});
  reduced.node("ReduceSum", {"r", "axes"}, {"s"});

  ModelBuilder alternating;
  alternating.input("x", TP::FLOAT, xd).output("y", TP::FLOAT, xd);
  alternating.floats("c", {1, 3, 1, 3, 1, 3}, std::vector<float>(27, 1.0f));
  alternating.node("Add", {"x", "c"}, {"y"});

  EXPECT_EQ(import_error(reduced), "value 'r' has rank 6: MIL tensors have rank 5 at most");
  EXPECT_EQ(import_error(alternating), "value 'x' has rank 6: MIL tensors have rank 5 at most");
}

}  // namespace
}  // namespace vorn::onnx_import
