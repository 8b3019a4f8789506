// conv_transpose and einsum.
#include <map>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Shortens the std::to_string calls in the messages below.
std::string str(int64_t v) { return std::to_string(v); }

// Fills the defaults and rebinds pad to the padding before and after each
// spatial axis that the pad type gives.
void infer_conv_transpose(OpContext& c) {
  c.require_rank("x", 3, 5);
  const std::vector<int64_t> x = c.type("x").shape, w = c.type("weight").shape;
  // x is [N, C, spatial...], so ranks 3 to 5 give 1 to 3 spatial axes.
  size_t s = x.size() - 2;
  if (w.size() != x.size()) c.fail("weight", "has rank " + str(int64_t(w.size())) + ", expected " + str(int64_t(x.size())));
  c.default_ints("groups", {1}, true);
  c.default_ints("strides", std::vector<int64_t>(s, 1));
  c.default_ints("dilations", std::vector<int64_t>(s, 1));
  c.default_string("pad_type", "valid");
  c.default_ints("pad", std::vector<int64_t>(2 * s, 0));
  int64_t groups = c.int_scalar("groups");
  // weight's first dimension must equal x's channel count, and the output channels are w[1] times
  // groups. For example, 8 input channels, groups 2 and weight [8,3,k] give 6 output channels.
  if (groups < 1 || x[1] % groups != 0) c.fail("groups", str(groups) + " does not divide the " + str(x[1]) + " input channels");
  if (w[0] != x[1]) c.fail("weight", "has " + str(w[0]) + " input channels, x has " + str(x[1]));
  int64_t c_out = w[1] * groups;
  // The bias defaults to zeros of length c_out, so the length check that follows only fails for a
  // supplied bias.
  c.default_filled("bias", {c.type("x").dtype, {c_out}}, 0.0);
  c.require_vector("bias", size_t(c_out));
  c.require_vector("strides", s);
  c.require_vector("dilations", s);
  c.require_vector("pad", 2 * s);
  std::vector<int64_t> strides = c.ints("strides"), dil = c.ints("dilations"), pad = c.ints("pad");
  c.require_pad_type(false);
  const std::string& pad_type = c.text("pad_type");
  std::vector<int64_t> out = {x[0], c_out}, before_after;
  for (size_t i = 0; i < s; ++i) {
    if (strides[i] < 1 || dil[i] < 1) c.fail("strides and dilations must be positive");
    // keff is the dilated kernel extent and natural the unpadded output size. For example, input
    // 4, stride 2 and kernel 3 give keff 3 and natural 9. Custom pads (1,1) make it 7; "same"
    // makes it 8 with before = max(0, (3-2)/2) = 0.
    int64_t keff = (w[2 + i] - 1) * dil[i] + 1, natural = (x[2 + i] - 1) * strides[i] + keff, before = 0, size = natural;
    if (pad_type == "custom") {
      before = pad[2 * i];
      size = natural - pad[2 * i] - pad[2 * i + 1];
    } else if (pad_type == "same") {
      before = std::max<int64_t>(0, (keff - strides[i]) / 2);
      size = x[2 + i] * strides[i];
    }
    before_after.push_back(before);
    // Every spatial axis stores the pair (before, 0), whatever the pad type.
    before_after.push_back(0);
    out.push_back(size);
  }
  // A given output_shape replaces the computed spatial sizes, but its rank, batch and channels
  // must agree with the computed ones.
  if (c.has("output_shape")) {
    std::vector<int64_t> given = c.ints("output_shape");
    if (given.size() != out.size() || given[0] != out[0] || given[1] != out[1]) {
      c.fail("output_shape", shape_text(given) + " does not fit the batch and channels " + shape_text(out));
    }
    out = given;
  }
  // Runs after any override, so a given output_shape is checked too.
  for (size_t i = 0; i < s; ++i) {
    if (out[2 + i] < 1) c.fail("the padding leaves no output in dimension " + str(int64_t(2 + i)));
  }
  // pad is rewritten only after every check has passed.
  c.set_ints("pad", before_after);
  c.set_result({c.type("x").dtype, out});
}

// Letters renumbered by first appearance must give one of the two accepted patterns.
void infer_einsum(OpContext& c) {
  std::vector<Value> values = c.tuple("values");
  if (values.size() != 2) c.fail("values", "must hold exactly two tensors");
  const TensorType a = values[0].type, b = values[1].type;
  // Both tensors must share one dtype and one rank, either 3 or 4.
  if (a.dtype != b.dtype || a.shape.size() != b.shape.size() || (a.shape.size() != 3 && a.shape.size() != 4)) {
    c.fail("values", "must be two tensors of one dtype and one rank, 3 or 4");
  }
  const std::string& equation = c.text("equation");
  size_t arrow = equation.find("->"), comma = equation.find(',');
  std::map<char, int> number;
  // `number` is shared by all three parts, so each letter keeps the index of its first appearance
  // in the whole equation. For "nchw,nwhu->nchu" this gives 0123, 0324 and 0124. Any character
  // other than a lowercase letter yields {-1}, which matches no pattern.
  auto renumber = [&](const std::string& part) {
    std::vector<int> out;
    for (char ch : part) {
      if (ch < 'a' || ch > 'z') return std::vector<int>{-1};
      out.push_back(number.emplace(ch, int(number.size())).first->second);
    }
    return out;
  };
  std::vector<int> p1, p2, p3;
  // A missing "->" or comma, or a comma after the arrow, leaves p1 to p3 empty, so both pattern
  // tests fail.
  if (arrow != std::string::npos && comma != std::string::npos && comma < arrow) {
    p1 = renumber(equation.substr(0, comma));
    p2 = renumber(equation.substr(comma + 1, arrow - comma - 1));
    p3 = renumber(equation.substr(arrow + 2));
  }
  bool four = p1 == std::vector<int>{0, 1, 2, 3} && p2 == std::vector<int>{0, 3, 2, 4} && p3 == std::vector<int>{0, 1, 2, 4};
  bool three = p1 == std::vector<int>{0, 1, 2} && p2 == std::vector<int>{2, 1, 3} && p3 == std::vector<int>{0, 1, 3};
  if ((a.shape.size() == 4 && !four) || (a.shape.size() == 3 && !three)) {
    c.fail("equation", quoted(equation) + " is not one of the accepted forms (\"nchw,nwhu->nchu\", \"chw,whr->chr\")");
  }
  size_t r = a.shape.size();
  // back counts from the last axis, so back 1 is the last dimension.
  auto dim = [&](const TensorType& t, size_t back) { return t.shape[r - back]; };
  // Contracts a's last axis (w) with b's third-from-last axis (w) in both forms.
  if (dim(a, 1) != dim(b, 3)) c.fail("values", "contracted sizes " + str(dim(a, 1)) + " and " + str(dim(b, 3)) + " differ");
  std::vector<int64_t> out;
  // Output: back 3 comes from a, back 1 from b, and the other axes broadcast when equal or when
  // one side is 1. For example, a [1,2,5,7] with b [3,7,5,9] gives [3,2,5,9].
  for (size_t back : r == 4 ? std::vector<size_t>{4, 3, 2, 1} : std::vector<size_t>{3, 2, 1}) {
    if (back == 3) {
      out.push_back(dim(a, 3));
    } else if (back == 1) {
      out.push_back(dim(b, 1));
    } else {
      int64_t p = dim(a, back), q = dim(b, back);
      if (p != q && p != 1 && q != 1) c.fail("values", "batch sizes " + str(p) + " and " + str(q) + " do not broadcast");
      out.push_back(std::max(p, q));
    }
  }
  c.set_result({a.dtype, out});
}

}  // namespace

const OpSignature op_signature_conv_transpose{{{"x", true, false, kFloat},
                                               {"weight", true, false, kFloat},
                                               {"bias", false, false, kFloat},
                                               {"pad", false, true, kInt},
                                               {"output_shape", false, true, kInt},
                                               {"pad_type", false, true, kString},
                                               {"strides", false, true, kInt},
                                               {"dilations", false, true, kInt},
                                               {"groups", false, true, kInt}},
                                              infer_conv_transpose};
const OpSignature op_signature_einsum{{{"values", true, false, kFloat, true}, {"equation", true, true, kString}},
                                      infer_einsum};

}  // namespace vorn::neural_engine::frontend
