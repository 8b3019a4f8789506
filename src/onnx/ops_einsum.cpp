// Einsum of one or two operands as transposes, sums, reshapes and one matmul:
// letters summed away first, then [batch, kept by A, contracted] times
// [batch, contracted, kept by B], then the output order.
#include <algorithm>
#include <map>

#include "onnx/ops.h"
#include "onnx/ops_common.h"

namespace vorn::onnx_import {
namespace {

struct Term {
  std::string letters;
  MilValue value;
};

std::vector<std::string> split_terms(const std::string& text) {
  std::vector<std::string> out(1);
  for (char ch : text) {
    if (ch == ',') {
      out.emplace_back();
    } else if (ch != ' ') {
      out.back() += ch;
    }
  }
  return out;
}

// Sums the letters of `t` not in `keep`.
Term sum_away(EmitContext& c, Term t, const std::string& keep) {
  std::vector<int64_t> axes;
  std::string letters;
  Dims dims;
  for (size_t i = 0; i < t.letters.size(); ++i) {
    if (keep.find(t.letters[i]) == std::string::npos) {
      axes.push_back(int64_t(i));
    } else {
      letters += t.letters[i];
      dims.push_back(t.value.dims[i]);
    }
  }
  if (axes.empty()) return t;
  t.value = c.temp("reduce_sum", t.value.type, dims,
                   {{"axes", L::ints_literal(axes)}, {"keep_dims", L::bool_literal(false)}, {"x", t.value.name}});
  t.letters = letters;
  return t;
}

// `t` with its letters in the order `order` (a permutation of them).
Term arrange(EmitContext& c, Term t, const std::string& order) {
  if (t.letters == order) return t;
  std::vector<int64_t> perm;
  Dims dims;
  for (char ch : order) {
    perm.push_back(int64_t(t.letters.find(ch)));
    dims.push_back(t.value.dims[size_t(perm.back())]);
  }
  t.value = c.temp("transpose", t.value.type, dims, {{"perm", L::ints_literal(perm)}, {"x", t.value.name}});
  t.letters = order;
  return t;
}

MilValue reshaped(EmitContext& c, const MilValue& v, const Dims& dims) {
  if (v.dims == dims) return v;
  if (dims.empty()) return c.temp("squeeze", v.type, dims, {{"x", v.name}});  // reshape cannot make a scalar
  return c.temp("reshape", v.type, dims, {{"shape", L::ints_literal(dims)}, {"x", v.name}});
}

}  // namespace

void emit_einsum(EmitContext& c) {
  const std::string equation = attr_string(c.node(), "equation", "");
  const size_t arrow = equation.find("->");
  std::vector<std::string> inputs = split_terms(equation.substr(0, arrow));
  if (equation.find("...") != std::string::npos || inputs.size() != c.num_inputs() || inputs.size() > 2) {
    c.bad_attribute("equation", "\"" + equation + "\" (one or two operands without ellipsis are supported)");
  }
  std::map<char, int> count;
  std::map<char, int64_t> size;
  std::vector<Term> terms;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Term t{inputs[i], c.input(i)};
    for (size_t k = 0; k < t.letters.size(); ++k) {
      const char ch = t.letters[k];
      if (std::count(t.letters.begin(), t.letters.end(), ch) > 1) {
        c.bad_attribute("equation", "\"" + equation + "\" (a repeated letter within one operand, a diagonal)");
      }
      ++count[ch];
      size[ch] = t.value.dims.at(k);
    }
    terms.push_back(t);
  }
  std::string output;
  if (arrow != std::string::npos) {
    for (char ch : equation.substr(arrow + 2)) {
      if (ch != ' ') output += ch;
    }
  } else {  // the implicit output: letters used once, in alphabetical order
    for (const auto& [ch, n] : count) {
      if (n == 1) output += ch;
    }
  }
  Term result;
  if (terms.size() == 1) {
    result = sum_away(c, terms[0], output);
  } else {
    // Letters neither in the output nor in the other operand are summed first.
    Term a = sum_away(c, terms[0], output + terms[1].letters);
    Term b = sum_away(c, terms[1], output + a.letters);
    std::string batch, a_only, b_only, contracted;
    for (char ch : a.letters) {
      const bool in_b = b.letters.find(ch) != std::string::npos, in_out = output.find(ch) != std::string::npos;
      (in_b ? (in_out ? batch : contracted) : a_only) += ch;
    }
    for (char ch : b.letters) {
      if (a.letters.find(ch) == std::string::npos) b_only += ch;
    }
    auto product = [&](const std::string& letters) {
      int64_t p = 1;
      for (char ch : letters) p *= size[ch];
      return p;
    };
    a = arrange(c, a, batch + a_only + contracted);
    b = arrange(c, b, batch + contracted + b_only);
    const int64_t nb = product(batch), m = product(a_only), k = product(contracted), n = product(b_only);
    MilValue x = reshaped(c, a.value, {nb, m, k}), y = reshaped(c, b.value, {nb, k, n});
    MilValue xy = c.temp("matmul", x.type, {nb, m, n}, {{"x", x.name}, {"y", y.name}});
    Dims dims;
    for (char ch : batch + a_only + b_only) dims.push_back(size[ch]);
    result = Term{batch + a_only + b_only, reshaped(c, xy, dims)};
  }
  result = arrange(c, result, output);
  result.value = reshaped(c, result.value, c.output_dims(0));
  c.emit("identity", {{"x", result.value.name}});
}

}  // namespace vorn::onnx_import
