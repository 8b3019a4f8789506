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

// `t` with each letter that appears twice reduced to its diagonal: the
// operand times an identity mask over the two axes, summed over the second.
Term take_diagonals(EmitContext& c, Term t) {
  for (size_t q = 0; q < t.letters.size(); ++q) {
    const size_t p = t.letters.find(t.letters[q]);
    if (p == q) continue;
    const int64_t n = t.value.dims[p];
    Tensor eye;
    eye.elem_type = 1;
    eye.dims.assign(t.letters.size(), 1);
    eye.dims[p] = eye.dims[q] = n;
    eye.values.assign(size_t(n * n), 0.0);
    for (int64_t i = 0; i < n; ++i) eye.values[size_t(i * n + i)] = 1;
    MilValue mask = c.make_constant(eye, t.value.type, "eye");
    MilValue masked = c.temp("mul", t.value.type, t.value.dims, {{"x", t.value.name}, {"y", mask.name}});
    Dims dims = t.value.dims;
    dims.erase(dims.begin() + int64_t(q));
    t.value = c.temp("reduce_sum", t.value.type, dims,
                     {{"axes", L::ints_literal({int64_t(q)})}, {"keep_dims", L::bool_literal(false)}, {"x", masked.name}});
    t.letters.erase(q, 1);
    return take_diagonals(c, t);
  }
  return t;
}

// The equation with each "..." spelled as digits, one per axis it covers
// (aligned from the right, as broadcasting aligns them); digits never occur
// in an equation, whose labels are letters.
std::string expand_ellipsis(EmitContext& c, const std::string& term, size_t rank, std::string* covered) {
  const size_t dots = term.find("...");
  if (dots == std::string::npos) return term;
  const size_t named = term.size() - 3;
  if (rank < named || rank - named > 10) c.bad_attribute("equation", "\"" + term + "\" for an operand of rank " + std::to_string(rank));
  std::string labels;
  for (size_t i = 0; i < rank - named; ++i) labels += char('0' + (10 - (rank - named) + i));
  if (labels.size() > covered->size()) *covered = labels;
  return term.substr(0, dots) + labels + term.substr(dots + 3);
}

MilValue reshaped(EmitContext& c, const MilValue& v, const Dims& dims) {
  if (v.dims == dims) return v;
  if (dims.empty()) return c.temp("squeeze", v.type, dims, {{"x", v.name}});  // reshape cannot make a scalar
  return c.temp("reshape", v.type, dims, {{"shape", L::ints_literal(dims)}, {"x", v.name}});
}

}  // namespace

void emit_einsum(EmitContext& c) {
  std::string equation;
  for (char ch : attr_string(c.node(), "equation", "")) {
    if (ch != ' ') equation += ch;
  }
  const size_t arrow = equation.find("->");
  std::vector<std::string> inputs = split_terms(equation.substr(0, arrow));
  if (inputs.size() != c.num_inputs() || inputs.size() > 2) {
    c.bad_attribute("equation", "\"" + equation + "\" (one or two operands are supported)");
  }
  std::string ellipsis;  // the labels "..." stands for in the output
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i] = expand_ellipsis(c, inputs[i], c.input_dims(i).size(), &ellipsis);
  std::map<char, int> count;
  std::map<char, int64_t> size;
  std::vector<Term> terms;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Term t{inputs[i], c.input(i)};
    if (t.letters.size() != t.value.dims.size()) {
      c.bad_attribute("equation", "\"" + equation + "\" for an operand of rank " + std::to_string(t.value.dims.size()));
    }
    t = take_diagonals(c, t);
    for (size_t k = 0; k < t.letters.size(); ++k) {
      const char ch = t.letters[k];
      ++count[ch];
      auto known = size.find(ch);
      if (known != size.end() && known->second != t.value.dims[k]) {
        c.bad_attribute("equation", "\"" + equation + "\" with a label of two sizes (broadcast)");
      }
      size[ch] = t.value.dims[k];
    }
    terms.push_back(t);
  }
  std::string output;
  if (arrow != std::string::npos) {
    const std::string written = equation.substr(arrow + 2);
    const size_t dots = written.find("...");
    output = dots == std::string::npos ? written : written.substr(0, dots) + ellipsis + written.substr(dots + 3);
  } else {  // the implicit output: the ellipsis, then letters used once in alphabetical order
    output = ellipsis;
    for (const auto& [ch, n] : count) {
      if (n == 1 && !(ch >= '0' && ch <= '9')) output += ch;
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
