/*
 * Turns a parsed program into a checked Program by walking the function named main once, from top
 * to bottom. run checks the version, finds main and reads its opset. It then declares the
 * parameters as inputs and handles each statement in order, so a name must be defined before it is
 * used. scope_ maps every name to its value id and where it was defined. Values are referred to by
 * their index in program_.values. Operations are appended to program_.operations, except constexpr
 * operations, which are folded into constants and removed again. Every constant's bytes are
 * charged to one ConstantBudget, and the first error throws through fail_at, which ends the check.
 */
#include "platform/neural_engine/frontend/checker.h"

#include <algorithm>

#include "platform/neural_engine/frontend/constant_budget.h"
#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/literals.h"
#include "platform/neural_engine/frontend/op_context.h"
#include "platform/neural_engine/frontend/types.h"
#include "platform/neural_engine/frontend/weights.h"

namespace vorn::neural_engine::frontend {
namespace {

// The lowest N of an "iosN" opset that parse_opset accepts.
constexpr int kMinOpset = 15;

class Checker {
 public:
  Checker(const WeightResolver& weights, uint64_t constant_limit) : weights_(weights), budget_(constant_limit) {}

  Program run(const ProgramSyntax& syntax) {
    check_version(syntax);
    const FunctionSyntax& main = find_main(syntax);
    opset_ = parse_opset(main);
    for (const ParameterSyntax& p : main.params) parameter(p);
    // This is true only when there is at least one parameter and every parameter has name_first
    // set; an empty parameter list gives false.
    program_.inputs_sorted_by_name =
        !main.params.empty() &&
        std::all_of(main.params.begin(), main.params.end(), [](const ParameterSyntax& p) { return p.name_first; });
    for (const StatementSyntax& st : main.statements) statement(st);
    // Returns are resolved after every statement has run, so any name in scope can be returned,
    // including inputs and constants.
    for (const NameSyntax& out : main.returns) {
      int id = lookup(out.name, out.loc);
      const TensorType& t = program_.values[size_t(id)].type;
      // The constant-only types (packed weights) never leave the program.
      if ((!is_tensor_dtype(t.dtype) && t.dtype != DType::string) || t.shape.size() > kMaxRank) {
        fail_at(out.loc, "output " + quoted(out.name) + " of type " + type_text(t) +
                             " cannot be returned (outputs are tensors of rank 5 or less)");
      }
      // Output ids follow the order of the returns list, and a name returned twice appears twice.
      program_.outputs.push_back(id);
    }
    // program_ is moved out, so each Checker serves exactly one run.
    return std::move(program_);
  }

 private:
  void check_version(const ProgramSyntax& syntax) {
    const std::string& v = syntax.version;
    // Accepts "1", or "1." followed only by digits, such as "1.0" or "1.12". A bare "1." fails the
    // length test, and "1.0.1" fails the digit test.
    bool ok = v == "1" || (v.size() > 2 && v.compare(0, 2, "1.") == 0 &&
                           v.find_first_not_of("0123456789", 2) == std::string::npos);
    if (!ok) fail_at(syntax.version_loc, "unsupported program version " + quoted(v) + " (expected 1.x)");
  }

  static const FunctionSyntax& find_main(const ProgramSyntax& syntax) {
    const FunctionSyntax* main = nullptr;
    for (const FunctionSyntax& fn : syntax.functions) {
      if (fn.name != "main") continue;
      // A second main is an error and is reported at the second definition's location.
      if (main) fail_at(fn.loc, "function 'main' is defined twice");
      main = &fn;
    }
    // fail_at never returns, so *main is dereferenced only when main was found.
    if (!main) fail_at(syntax.end_loc, "the program has no function named 'main'");
    return *main;
  }

  static int parse_opset(const FunctionSyntax& fn) {
    const std::string& s = fn.opset;
    // Requires "ios" followed by 1 to 3 digits, so stoi always gets a short, all-digit string.
    // "ios17" gives 17, while "ios14" is below kMinOpset and fails.
    if (s.size() > 3 && s.size() < 7 && s.compare(0, 3, "ios") == 0 &&
        s.find_first_not_of("0123456789", 3) == std::string::npos) {
      int version = std::stoi(s.substr(3));
      if (version >= kMinOpset) return version;
    }
    fail_at(fn.opset_loc, "unsupported opset " + quoted(s) + " (expected ios15 to ios18)");
  }

  // Values are only ever appended, so an id returned here remains a valid index for the whole
  // check.
  int add_value(Value value) {
    program_.values.push_back(std::move(value));
    return int(program_.values.size()) - 1;
  }

  void declare(const std::string& name, SourceLoc loc, int id) {
    // emplace leaves an existing entry untouched, so the message can cite where the name was first
    // defined. Parameters and statement results share this one scope.
    auto [it, inserted] = scope_.emplace(name, std::make_pair(id, loc));
    if (!inserted) {
      SourceLoc first = it->second.second;
      fail_at(loc, "redefinition of " + quoted(name) + " (first defined at " + std::to_string(first.line) + ":" +
                       std::to_string(first.column) + ")");
    }
  }

  int lookup(const std::string& name, SourceLoc loc) const {
    auto it = scope_.find(name);
    // A missing name throws here, so the entry below is read only when the name was found.
    if (it == scope_.end()) fail_at(loc, "unknown name " + quoted(name));
    return it->second.first;
  }

  void parameter(const ParameterSyntax& p) {
    Value v;
    v.name = p.name;
    v.type = resolve_type(p.type, "parameter " + quoted(p.name));
    // A scalar parameter (empty shape) or one with a non-tensor dtype is refused.
    if (v.type.shape.empty() || !is_tensor_dtype(v.type.dtype)) {
      fail_at(p.type.loc, "parameter " + quoted(p.name) + " must be a tensor of rank 1 to 5, not " +
                              type_text(v.type));
    }
    v.kind = ValueKind::input;
    v.loc = p.loc;
    int id = add_value(std::move(v));
    declare(p.name, p.loc, id);
    // Inputs are recorded in parameter order.
    program_.inputs.push_back(id);
  }

  // A constant from a typed value: a literal or a BLOBFILE reference.
  Value constant(const ValueSyntax& syntax, const std::string& name) {
    Value v;
    v.name = name;
    v.kind = ValueKind::constant;
    v.loc = syntax.loc;
    // Constants may have a higher rank than ordinary values, up to kMaxConstantRank.
    v.type = resolve_type(syntax.type, "value of " + quoted(name), kMaxConstantRank);
    const LiteralSyntax& lit = syntax.literal;
    if (lit.kind == LiteralSyntax::Kind::blobfile) {
      // The room needed is worked out from the declared type before the loader reads any weight
      // data. The actual byte size is then charged at the end of this function.
      budget_.require_room(uint64_t(v.type.element_count()) * dtype_size(v.type.dtype), lit.loc);
      weights_.load(v, lit.blob_path, lit.blob_offset, lit.loc);
    } else {
      fill_constant(v, lit);
    }
    // The charge is data.size(). A string constant is stored in text rather than data, so it adds
    // nothing to the budget.
    budget_.charge(v.data.size(), lit.loc);
    return v;
  }

  static std::string name_attribute(const AttributeSyntax& attr) {
    const ValueSyntax& v = attr.value;
    // The && order matters: elements[0] is read only after the literal is known to be a scalar.
    bool ok = v.type.kind != TypeSyntax::Kind::dict && v.type.dtype == "string" && v.type.shape.empty() &&
              v.literal.kind == LiteralSyntax::Kind::scalar && v.literal.elements[0].kind == TokenKind::string;
    if (!ok) fail_at(v.loc, "the name attribute must be a string such as string(\"y\")");
    return v.literal.elements[0].text;
  }

  void statement(const StatementSyntax& st) {
    // An op name shorter than the 10-character prefix simply compares unequal.
    const bool constexpr_op = st.op.compare(0, 10, "constexpr_") == 0;
    const size_t max_rank = st.op == "const" || constexpr_op ? kMaxConstantRank : kMaxRank;
    // declared[0] is the main result; the more_results types follow in source order.
    std::vector<TensorType> declared = {resolve_type(st.type, "result " + quoted(st.output), max_rank)};
    for (const ResultSyntax& r : st.more_results)
      declared.push_back(resolve_type(r.type, "result " + quoted(r.name), max_rank));
    // Compressed weights written in the attribute form keep their inputs as attributes.
    StatementSyntax with_args;
    // Only constexpr statements are copied. Their extra attributes are turned into value arguments
    // below, so they can be written either as attributes or as arguments.
    if (constexpr_op) with_args = st;
    Value result;
    std::string name = st.output;
    const AttributeSyntax* val = nullptr;
    for (const AttributeSyntax& attr : st.attributes) {
      if (attr.name == "name") {
        // The name attribute renames only the operation; the result value is still declared under
        // st.output further down.
        name = name_attribute(attr);
      } else if (attr.name == "val" && st.op == "const") {
        // If val appears more than once, the last one wins. On an op other than const, val is
        // handled like any other attribute.
        val = &attr;
      } else if (constexpr_op) {
        ArgumentSyntax arg;
        arg.name = attr.name;
        arg.loc = attr.loc;
        arg.binding.kind = BindingSyntax::Kind::value;
        arg.binding.value = attr.value;
        arg.binding.loc = attr.value.loc;
        with_args.args.push_back(std::move(arg));
      } else {
        fail_at(attr.loc, "unknown attribute " + quoted(attr.name) + " of " + quoted(st.op));
      }
    }
    std::vector<TensorType> types;
    std::vector<std::vector<uint8_t>> folded;
    if (st.op == "const") {
      if (!st.args.empty()) fail_at(st.args[0].loc, "const takes no arguments, only name and val attributes");
      if (!st.more_results.empty()) fail_at(st.more_results[0].loc, "const has one result");
      if (!val) fail_at(st.op_loc, "const without a val attribute");
      // The constant takes st.output as its name, not the name attribute.
      result = constant(val->value, st.output);
      // The whole type must match, shape included, so the literal's type has to equal the declared
      // one exactly.
      if (result.type != declared[0]) {
        fail_at(st.type.loc, quoted(st.output) + " is declared " + type_text(declared[0]) + " but its value is " +
                                 type_text(result.type));
      }
    } else {
      types = operation(constexpr_op ? with_args : st, name, declared, &folded);
      // A folded statement produces constant values with data, and operation() has already removed
      // its operation.
      result.kind = folded.empty() ? ValueKind::result : ValueKind::constant;
      result.type = types[0];
      if (!folded.empty()) result.data = std::move(folded[0]);
    }
    result.name = st.output;
    result.loc = st.output_loc;
    int id = add_value(std::move(result));
    declare(st.output, st.output_loc, id);
    // const adds no operation, so the patching of operations.back() below must not run for it.
    if (st.op == "const") return;
    // The id of the result is known only after add_value, so it is written into the operation that
    // operation() just pushed.
    if (folded.empty()) program_.operations.back().output = id;
    // operation() has already checked that types has one entry per declared result, so types[i +
    // 1] is in range.
    for (size_t i = 0; i < st.more_results.size(); ++i) {
      const ResultSyntax& r = st.more_results[i];
      Value more;
      more.kind = folded.empty() ? ValueKind::result : ValueKind::constant;
      more.type = types[i + 1];
      if (!folded.empty()) more.data = std::move(folded[i + 1]);
      more.name = r.name;
      more.loc = r.loc;
      int more_id = add_value(std::move(more));
      declare(r.name, r.loc, more_id);
      if (folded.empty()) program_.operations.back().more_outputs.push_back(more_id);
    }
  }

  // Binds a value name or an inline value.
  int bind(const BindingSyntax& b, const std::string& inline_name) {
    // An inline value becomes an anonymous constant named after its use site, for example "y.x".
    if (b.kind == BindingSyntax::Kind::name) return lookup(b.name, b.loc);
    if (b.kind == BindingSyntax::Kind::value) return add_value(constant(b.value, inline_name));
    // A tuple item that is itself a tuple ends up here; fail_at never returns.
    fail_at(b.loc, "a tuple cannot be nested in a tuple");
  }

  // Checks an operation and infers its results; a constexpr operation is
  // folded: *folded receives its results' data and no operation remains.
  std::vector<TensorType> operation(const StatementSyntax& st, const std::string& name,
                                    const std::vector<TensorType>& declared, std::vector<std::vector<uint8_t>>* folded) {
    auto op = mil_op_from_name(st.op);
    // An op name with no known operation stops the check here, before any argument is bound.
    if (!op) fail_at(st.op_loc, "unknown operation " + quoted(st.op));
    const OpSignature& signature = op_signature(*op);
    Operation operation;
    operation.op = *op;
    operation.name = name;
    operation.loc = st.op_loc;
    std::map<std::string, SourceLoc> arg_locs;
    // Arguments are bound in source order, and arg_locs records where each one was written so that
    // inference can report errors there.
    for (const ArgumentSyntax& arg : st.args) bind_argument(st, signature, arg, operation, arg_locs);
    for (const ParamSignature& p : signature.params) {
      // Only required parameters are checked here; an optional parameter may be absent when infer
      // runs.
      if (p.required && !operation.args.count(p.name)) {
        fail_at(st.op_loc, st.op + ": missing argument " + quoted(p.name));
      }
    }
    // The operation is stored before inference, so OpContext works on the copy held by the
    // program.
    program_.operations.push_back(std::move(operation));
    Operation& stored = program_.operations.back();
    OpContext context(program_, stored, arg_locs, st.output, opset_, &budget_);
    signature.infer(context);
    const std::vector<TensorType>& inferred = context.results();
    if (inferred.size() != declared.size()) {
      // A mismatch in the result count is reported at the last result the statement declares.
      SourceLoc at = st.more_results.empty() ? st.output_loc : st.more_results.back().loc;
      fail_at(at, st.op + " gives " + std::to_string(inferred.size()) + " result" +
                      (inferred.size() == 1 ? "" : "s") + ", the statement declares " +
                      std::to_string(declared.size()));
    }
    for (size_t i = 0; i < declared.size(); ++i) {
      const std::string& result_name = i == 0 ? st.output : st.more_results[i - 1].name;
      SourceLoc at = i == 0 ? st.type.loc : st.more_results[i - 1].type.loc;
      if (inferred[i] != declared[i]) {
        fail_at(at, quoted(result_name) + " is declared " + type_text(declared[i]) + " but " + st.op +
                        (declared.size() == 1 ? "" : " result " + std::to_string(i)) + " gives " +
                        type_text(inferred[i]));
      }
    }
    if (!context.folded().empty()) {
      // Each folded result's bytes are charged at the operation's location before the data is
      // handed back to statement().
      for (const std::vector<uint8_t>& data : context.folded()) budget_.charge(data.size(), st.op_loc);
      *folded = context.folded();
      // The folded operation is removed, but any inline constants created for its arguments stay
      // in program_.values.
      program_.operations.pop_back();
    }
    return inferred;
  }

  void bind_argument(const StatementSyntax& st, const OpSignature& signature, const ArgumentSyntax& arg,
                     Operation& operation, std::map<std::string, SourceLoc>& arg_locs) {
    const ParamSignature* param = nullptr;
    for (const ParamSignature& p : signature.params) {
      // There is no break, so if several parameters match, the last one in the signature wins. An
      // argument may use either the name or the alias.
      if (arg.name == p.name || (p.alias && arg.name == p.alias)) param = &p;
    }
    if (!param) {
      std::string known;
      for (const ParamSignature& p : signature.params) known += (known.empty() ? "" : ", ") + std::string(p.name);
      fail_at(arg.loc, st.op + ": unknown argument " + quoted(arg.name) + " (expected " + known + ")");
    }
    // Duplicates are checked by canonical name, so giving a parameter once by name and once by
    // alias counts as giving it twice.
    if (operation.args.count(param->name)) {
      fail_at(arg.loc, st.op + ": argument " + quoted(param->name) + " is given twice");
    }
    const BindingSyntax& b = arg.binding;
    std::vector<int> ids;
    // For output "y" and parameter "x", an inline value is named "y.x", and tuple items are named
    // "y.x.0", "y.x.1" and so on.
    std::string inline_name = st.output + "." + param->name;
    if (b.kind == BindingSyntax::Kind::tuple) {
      if (!param->tuple) fail_at(b.loc, st.op + " '" + param->name + "': takes one value, not a tuple");
      for (size_t i = 0; i < b.items.size(); ++i) {
        ids.push_back(bind(b.items[i], inline_name + "." + std::to_string(i)));
      }
    } else {
      ids.push_back(bind(b, inline_name));
    }
    for (int id : ids) {
      const Value& v = program_.values[size_t(id)];
      // constexpr operations are exempt from the rank limit, so they can take constants above
      // kMaxRank.
      if (v.type.shape.size() > kMaxRank && st.op.compare(0, 10, "constexpr_") != 0) {
        fail_at(b.loc, st.op + " '" + param->name + "': rank " + std::to_string(v.type.shape.size()) +
                           " is above the supported " + std::to_string(kMaxRank));
      }
      // Folded results have kind constant, so they also satisfy a constant-only parameter.
      if (param->constant && v.kind != ValueKind::constant) {
        fail_at(b.loc, st.op + " '" + param->name + "': must be a constant, " + quoted(v.name) + " is not");
      }
      // dtypes is a bit mask; on failure the message lists every DType whose bit is set.
      if (!(param->dtypes & dtype_bit(v.type.dtype))) {
        std::string allowed;
        for (uint8_t d = 0; d < uint8_t(DType::count); ++d) {
          if (param->dtypes & dtype_bit(DType(d))) allowed += (allowed.empty() ? "" : ", ") + std::string(dtype_name(DType(d)));
        }
        fail_at(b.loc, st.op + " '" + param->name + "': dtype " + dtype_name(v.type.dtype) +
                           " is not allowed (expected " + allowed + ")");
      }
    }
    // Tuple ids keep their item order.
    operation.args[param->name] = std::move(ids);
    arg_locs[param->name] = b.loc;
  }

  Program program_;
  std::map<std::string, std::pair<int, SourceLoc>> scope_;
  WeightLoader weights_;
  ConstantBudget budget_;
  // This default is always replaced in run before any statement is checked.
  int opset_ = 18;
};

}  // namespace

// A fresh Checker is built for every call, so no state carries over between programs.
Program check(const ProgramSyntax& syntax, const WeightResolver& weights, uint64_t constant_limit) {
  return Checker(weights, constant_limit).run(syntax);
}

}  // namespace vorn::neural_engine::frontend
