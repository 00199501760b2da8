/*
 * Executes parsed text templates by walking their node trees and appending to an output string.
 * Parsing hands the parser the known function names and keeps the resulting trees and functions in
 * shared, constant form; each execution then builds its own State for everything that changes.
 * Statements go through walk, which passes break and continue upward as a Flow, and expressions go
 * through pipeline, command and argument, which yield a Value. Variables live on one stack that
 * blocks cut back when they end. A failure throws an ExecError naming the node in at_, and execute
 * turns it into an Error.
 */
#include "templates/template.hpp"

#include <stdexcept>

#include "core/quote.hpp"
#include "templates/builtins.hpp"
#include "templates/format.hpp"

namespace pernu::templates {

namespace {

// The node written back in the language, as error messages show where they happened.
std::string source(const Node* n) {
  // An absent node yields an empty string, so callers can pass optional parts without checking.
  if (!n) return "";
  auto joinNames = [](const std::vector<std::string>& names, size_t from) {
    std::string s;
    for (size_t i = from; i < names.size(); ++i) s += "." + names[i];
    return s;
  };
  switch (n->kind) {
    case NodeKind::field:
      return joinNames(n->names, 0);
    case NodeKind::variable:
      // The first name already carries its own prefix, as in $x, so dots go only before the names
      // after it: $x.a.b.
      return n->names[0] + joinNames(n->names, 1);
    case NodeKind::chain:
      // A pipeline as the base of a chain needs its parentheses back: (.a | f).b without them
      // would read as a different expression.
      return (n->first->kind == NodeKind::pipe ? "(" + source(n->first.get()) + ")" : source(n->first.get())) +
             joinNames(n->names, 0);
    case NodeKind::string:
      return quote(n->text);
    case NodeKind::command: {
      std::string s;
      for (size_t i = 0; i < n->children.size(); ++i) {
        const Node* arg = n->children[i].get();
        if (i) s += ' ';
        s += arg->kind == NodeKind::pipe ? "(" + source(arg) + ")" : source(arg);
      }
      return s;
    }
    case NodeKind::pipe: {
      std::string s;
      // Rebuilds declarations such as "$i, $e := .items"; assigns selects "=" for variables that
      // exist already.
      for (size_t i = 0; i < n->declared.size(); ++i) s += (i ? ", " : "") + n->declared[i];
      if (!n->declared.empty()) s += n->assigns ? " = " : " := ";
      for (size_t i = 0; i < n->children.size(); ++i) s += (i ? " | " : "") + source(n->children[i].get());
      return s;
    }
    case NodeKind::action:
      return "{{" + source(n->pipe.get()) + "}}";
    case NodeKind::ifNode:
      return "{{if " + source(n->pipe.get()) + "}}";
    case NodeKind::range:
      return "{{range " + source(n->pipe.get()) + "}}";
    case NodeKind::with:
      return "{{with " + source(n->pipe.get()) + "}}";
    case NodeKind::templateCall:
      return "{{template " + quote(n->text) + (n->pipe ? " " + source(n->pipe.get()) : "") + "}}";
    case NodeKind::breakNode:
      return "{{break}}";
    case NodeKind::continueNode:
      return "{{continue}}";
    default:
      return n->text;
  }
}

// Ends the execution; the message is complete.
struct ExecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a node ended. Anything but normal makes the enclosing lists stop at once and travels up to
// the nearest range, which consumes it.
enum class Flow { normal, breakLoop, continueLoop };

// The words of a command: the function or field first, then its arguments.
using Args = std::span<const NodePtr>;

// No value: used where a pipeline has no previous command to pass on.
const Value kAbsent;

// One execution of a template, including the templates it calls. It holds references to the trees,
// functions, limits and output, so these must outlive it. After a throw its scope fields are not
// restored, so a State is not to be used again after a failure.
class State {
 public:
  State(const Trees& trees, const Functions& functions, const Limits& limits, std::string& out)
      : trees_(trees), functions_(functions), limits_(limits), out_(out), start_(out.size()) {}

  // Runs one template body in a fresh variable scope. The depth check comes before any field
  // changes, so its error still names the calling template. With maxDepth 100 the root runs at
  // depth 0 and 100 nested calls are allowed; the next one fails.
  void run(const std::string& name, const Node& root, const Value& dot, int depth) {
    if (depth > limits_.maxDepth) fail("exceeded maximum template depth (" + std::to_string(limits_.maxDepth) + ")");
    std::string outerName = name_;
    auto outerVars = std::move(vars_);
    name_ = name;
    // The called template sees none of the caller's variables, and $ is its own starting dot. The
    // caller's stack was moved aside and comes back after the walk.
    vars_ = {{"$", dot}};
    depth_ = depth;
    walk(dot, root);
    name_ = outerName;
    vars_ = std::move(outerVars);
    depth_ = depth - 1;
  }

 private:
  [[noreturn]] void fail(const std::string& message) {
    // No node has been entered yet, so there is no line or source text to show.
    if (!at_) throw ExecError("template: " + name_ + ": " + message);
    throw ExecError("template: " + name_ + ":" + std::to_string(at_->line) + ": executing " + quote(name_) + " at <" +
                    source(at_) + ">: " + message);
  }

  // Counts one unit of work. The counter runs on through nested templates, so they share one
  // budget; exactly maxSteps steps succeed and the next one fails.
  void step() {
    if (++steps_ > limits_.maxSteps) {
      fail("execution exceeds " + std::to_string(limits_.maxSteps) + " steps");
    }
  }

  void write(const std::string& text) {
    // Measures only what this execution added, not what out held before. The check precedes the
    // append, so a piece that would pass the limit is not written in part.
    if (out_.size() - start_ + text.size() > limits_.maxOutput) {
      fail("output exceeds " + std::to_string(limits_.maxOutput) + " bytes");
    }
    out_ += text;
  }

  Flow walk(const Value& dot, const Node& n) {
    step();
    at_ = &n;
    switch (n.kind) {
      case NodeKind::list:
        for (const auto& child : n.children) {
          Flow flow = walk(dot, *child);
          if (flow != Flow::normal) return flow;
        }
        return Flow::normal;
      case NodeKind::text:
        write(n.text);
        return Flow::normal;
      case NodeKind::action: {
        Value v = pipeline(dot, *n.pipe);
        // A pipeline that declares or assigns variables prints nothing: {{$x := 5}} leaves the
        // output unchanged.
        if (n.pipe->declared.empty()) write(plainText(v));
        return Flow::normal;
      }
      case NodeKind::ifNode:
      case NodeKind::with:
        return ifOrWith(dot, n);
      case NodeKind::range:
        return range(dot, n);
      case NodeKind::templateCall: {
        auto found = trees_.find(n.text);
        if (found == trees_.end()) fail("no such template " + quote(n.text));
        Value newDot = n.pipe ? pipeline(dot, *n.pipe) : Value();
        // Evaluating the argument moved at_ to an inner node; a depth failure in run should point
        // at the call itself.
        at_ = &n;
        run(n.text, *found->second, newDot, depth_ + 1);
        return Flow::normal;
      }
      case NodeKind::breakNode:
        return Flow::breakLoop;
      case NodeKind::continueNode:
        return Flow::continueLoop;
      default:
        fail("unknown node: " + source(&n));
    }
  }

  Flow ifOrWith(const Value& dot, const Node& n) {
    // Taken before the condition runs, so a variable declared there is visible in both branches
    // and gone after the block.
    size_t mark = vars_.size();
    Value v = pipeline(dot, *n.pipe);
    Flow flow = Flow::normal;
    if (truth(v)) {
      // Only the main branch of "with" gets the value as its dot; the else branch keeps the outer
      // one.
      flow = walk(n.kind == NodeKind::with ? v : dot, *n.list);
    } else if (n.elseList) {
      flow = walk(dot, *n.elseList);
    }
    vars_.resize(mark);
    return flow;
  }

  // Evaluates the collection once, then walks the body per element. The else branch runs when
  // there was nothing to iterate, with the outer dot.
  Flow range(const Value& dot, const Node& n) {
    size_t mark = vars_.size();
    at_ = &n;
    Value v = pipeline(dot, *n.pipe);
    const auto& declared = n.pipe->declared;
    // One pass of the body with the element (and its key or index) in the declared variables.
    auto once = [&](const Value& key, const Value& element) {
      // Charged per pass on top of the body's own nodes, so a loop over a huge integer with an
      // empty body still hits the step limit.
      step();
      if (!declared.empty()) {
        if (n.pipe->assigns) {
          // With one variable it receives the element, with two the first receives the key or
          // index. Assignment looks the variables up by name, since they were declared further
          // out.
          setVariable(declared[0], declared.size() > 1 ? key : element);
          if (declared.size() > 1) setVariable(declared[1], element);
        } else if (declared.size() > 1) {
          // The pipeline pushed the declared variables last, holding the whole collection at
          // first. They are the top entries here because each pass cuts the stack back to them, so
          // positions suffice.
          vars_[vars_.size() - 2].second = key;
          vars_[vars_.size() - 1].second = element;
        } else {
          vars_.back().second = element;
        }
      }
      size_t bodyMark = vars_.size();
      Flow flow = walk(element, *n.list);
      // Drops what the body declared, so the next pass starts clean and finds the loop variables
      // on top again.
      vars_.resize(bodyMark);
      return flow;
    };
    size_t count = 0;
    switch (v.kind()) {
      case Value::Kind::list:
      case Value::Kind::jsonArray:
        // The size is read once; elements added by the body are not visited.
        count = v.size();
        for (size_t i = 0; i < count; ++i) {
          if (once(Value::integer(int64_t(i)), v.element(i)) == Flow::breakLoop) break;
        }
        break;
      case Value::Kind::jsonObject: {
        // The keys are collected before the first pass, so the body may change the object: added
        // keys are not visited. If the body removes the remaining ones, count stays above zero and
        // the else branch does not run.
        auto keys = v.keys();
        count = keys.size();
        for (const auto& key : keys) {
          Value element = v.member(key);
          if (element.isMissing()) continue;  // removed by the body meanwhile
          if (once(Value::string(key), element) == Flow::breakLoop) break;
        }
        break;
      }
      case Value::Kind::integer:
        if (declared.size() > 1) fail("can't use " + plainText(v) + " to iterate over more than one variable");
        // {{range 3}} passes 0, 1 and 2; zero and negative numbers give no pass and lead to the
        // else branch.
        count = v.asInt() > 0 ? size_t(v.asInt()) : 0;
        for (size_t i = 0; i < count; ++i) {
          Value element = Value::integer(int64_t(i));
          if (once(element, element) == Flow::breakLoop) break;
        }
        break;
      case Value::Kind::missing:
      case Value::Kind::nil:
        break;
      default:
        // Evaluating the pipeline moved at_, so it is set back to name the range.
        at_ = &n;
        fail("range can't iterate over " + plainText(v));
    }
    Flow flow = Flow::normal;
    if (count == 0 && n.elseList) flow = walk(dot, *n.elseList);
    vars_.resize(mark);
    return flow;
  }

  // Runs the commands left to right, giving each result to the next as its last argument: in {{.a
  // | f 1}}, f receives 1 and then .a. The variables are set only after the last command, so the
  // commands still see their former values.
  Value pipeline(const Value& dot, const Node& pipe) {
    Value value;
    for (const auto& cmd : pipe.children) {
      value = command(dot, *cmd, value);
      // A nil result becomes an absent one, which the next command does not count as an argument.
      if (value.kind() == Value::Kind::nil) value = Value();
    }
    for (const auto& name : pipe.declared) {
      if (pipe.assigns) {
        setVariable(name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  // Evaluates one command; final is the previous command's result, or absent for the first.
  // Fields, chains, functions and variables check arguments themselves, while the remaining kinds
  // are plain values that accept none.
  Value command(const Value& dot, const Node& cmd, const Value& final) {
    step();
    const Node& first = *cmd.children[0];
    switch (first.kind) {
      case NodeKind::field:
        at_ = &first;
        return fieldChain(dot, dot, first.names, 0, cmd.children, final);
      case NodeKind::chain:
        return chain(dot, first, cmd.children, final);
      case NodeKind::function:
        return function(dot, first, cmd, cmd.children, final);
      case NodeKind::variable:
        return variable(dot, first, cmd.children, final);
      default:
        break;
    }
    at_ = &first;
    // Rejects both written and piped arguments, so "3 4" and "3 | 4" fail alike.
    if (cmd.children.size() > 1 || !final.isMissing()) fail("can't give argument to non-function " + source(&first));
    switch (first.kind) {
      case NodeKind::pipe:
        return pipeline(dot, first);
      case NodeKind::boolean:
        return Value::boolean(first.boolean);
      case NodeKind::dot:
        return dot;
      case NodeKind::nil:
        fail("nil is not a command");
      case NodeKind::number:
        return constant(first);
      case NodeKind::string:
        return Value::string(first.text);
      default:
        fail("can't evaluate command " + quote(source(&first)));
    }
  }

  static Value constant(const Node& n) { return n.floating ? Value::floating(n.real) : Value::integer(n.integer); }

  Value chain(const Value& dot, const Node& n, Args args, const Value& final) {
    at_ = &n;
    Value receiver = argument(dot, *n.first);
    // The base expression moved at_; errors about the fields should show the whole chain.
    at_ = &n;
    return fieldChain(dot, receiver, n.names, 0, args, final);
  }

  Value variable(const Value& dot, const Node& n, Args args, const Value& final) {
    at_ = &n;
    Value value = variableValue(n.names[0]);
    if (n.names.size() == 1) {
      if (args.size() > 1 || !final.isMissing()) fail("can't give argument to non-function " + source(&n));
      return value;
    }
    // Starts at index 1 because names[0] is the variable itself.
    return fieldChain(dot, value, n.names, 1, args, final);
  }

  Value fieldChain(const Value& dot, Value receiver, const std::vector<std::string>& names, size_t from,
                   Args args, const Value& final) {
        // The names before the last are read without arguments: in ".a.b 1" the 1 goes to b alone.
        // Arguments are evaluated against dot, not the receiver, which is why both are passed
        // along.
        for (size_t i = from; i + 1 < names.size(); ++i) receiver = field(dot, names[i], {}, kAbsent, receiver);
    return field(dot, names.back(), args, final, receiver);
  }

  // A field or method of the receiver; args[0] is the command's first word, the arguments follow
  // it (no args at all when the field is itself an argument).
  Value field(const Value& dot, const std::string& name, Args args, const Value& final,
              const Value& receiver) {
    const Node* here = at_;
    bool hasArgs = args.size() > 1 || !final.isMissing();
    switch (receiver.kind()) {
      case Value::Kind::missing:
        // An absent value has absent fields, so .a.b.c gives no value when a is absent instead of
        // failing. Arguments are not evaluated in this case.
        return receiver;
      case Value::Kind::jsonObject:
        if (hasArgs) fail(name + " is not a method but has arguments");
        return receiver.member(name);
      case Value::Kind::host: {
        std::vector<Value> values;
        // Index 0 is the member's own name. Evaluating the others moves at_, hence the copy in
        // here.
        for (size_t i = 1; i < args.size(); ++i) values.push_back(functionArgument(argument(dot, *args[i])));
        if (!final.isMissing()) values.push_back(final);
        at_ = here;
        auto result = receiver.asHost().member(name, values);
        // Two layers of outcome: an empty optional means the host has no such member, a filled one
        // may still hold the member's own error.
        if (!result) fail("can't evaluate field " + name + " in type " + receiver.typeName());
        if (!*result) fail(result->error().text());
        return std::move(result->value());
      }
      case Value::Kind::nil:
        fail("nil pointer evaluating interface {}." + name);
      default:
        fail("can't evaluate field " + name + " in type " + receiver.typeName());
    }
  }

  Value function(const Value& dot, const Node& n, const Node& cmd, Args args,
                 const Value& final) {
    at_ = &n;
    const std::string& name = n.text;
    const Function* fn = nullptr;
    // The caller's functions come first, so one named "and" replaces the special form and then has
    // its operands evaluated before the call, like other functions.
    if (auto own = functions_.find(name); own != functions_.end()) {
      fn = &own->second;
    } else if (name == "and" || name == "or") {
      // Handed over with unevaluated arguments, which the table of ordinary functions could not
      // offer.
      return andOr(dot, name == "and", args, final);
    } else if (auto builtin = builtinFunctions().find(name); builtin != builtinFunctions().end()) {
      fn = &builtin->second;
    } else {
      fail("function " + quote(name) + " not defined");
    }
    size_t given = (args.empty() ? 0 : args.size() - 1) + (final.isMissing() ? 0 : 1);
    // Checked before evaluation, so a wrong count fails without running the arguments. For {{5 | f
    // 1 2}}, args holds three words, giving 2 + 1 = 3.
    checkArity(name, fn->arity, fn->variadic, given);
    std::vector<Value> values;
    values.reserve(given);
    for (size_t i = 1; i < args.size(); ++i) values.push_back(functionArgument(argument(dot, *args[i])));
    if (!final.isMissing()) values.push_back(final);
    auto result = fn->call(values);
    if (!result) {
      // Points at the whole command, so the message shows the call with its arguments and not just
      // the name.
      at_ = &cmd;
      fail("error calling " + name + ": " + result.error().text());
    }
    return std::move(result.value());
  }

  void checkArity(const std::string& name, size_t arity, bool variadic, size_t given) {
    if (variadic && given < arity) {
      fail("wrong number of args for " + name + ": want at least " + std::to_string(arity) + " got " +
           std::to_string(given));
    }
    if (!variadic && given != arity) {
      fail("wrong number of args for " + name + ": want " + std::to_string(arity) + " got " + std::to_string(given));
    }
  }

  // "and" gives its first false operand or the last one, "or" its first true operand or the last
  // one; operands after the deciding one are not evaluated.
  Value andOr(const Value& dot, bool isAnd, Args args, const Value& final) {
    size_t given = (args.empty() ? 0 : args.size() - 1) + (final.isMissing() ? 0 : 1);
    checkArity(isAnd ? "and" : "or", 1, true, given);
    Value v;
    for (size_t i = 1; i <= given; ++i) {
      // The piped value is the last operand: in {{.c | and .a .b}}, i = 1 and 2 take .a and .b,
      // and i = 3 takes .c.
      v = i < args.size() ? functionArgument(argument(dot, *args[i])) : final;
      // One comparison serves both: "and" stops when truth is false, "or" when it is true.
      if (truth(v) != isAnd) return v;
    }
    return v;
  }

  // Functions receive absent values as nil.
  static Value functionArgument(Value v) { return v.isMissing() ? Value::nil() : v; }

  // Evaluates a single word of a command to a value. Nothing is passed on to it, so a function
  // named here is called with no arguments; giving it some takes parentheses, which make it a
  // pipeline.
  Value argument(const Value& dot, const Node& n) {
    at_ = &n;
    switch (n.kind) {
      case NodeKind::dot:
        return dot;
      case NodeKind::nil:
        return Value::nil();
      case NodeKind::field:
        return fieldChain(dot, dot, n.names, 0, {}, kAbsent);
      case NodeKind::variable:
        return variable(dot, n, {}, kAbsent);
      case NodeKind::pipe:
        return pipeline(dot, n);
      case NodeKind::function:
        return function(dot, n, n, {}, kAbsent);
      case NodeKind::chain:
        return chain(dot, n, {}, kAbsent);
      case NodeKind::boolean:
        return Value::boolean(n.boolean);
      case NodeKind::number:
        return constant(n);
      case NodeKind::string:
        return Value::string(n.text);
      default:
        fail("can't handle " + source(&n) + " for arg");
    }
  }

  // Searches from the newest entry, so an inner declaration hides an outer one of the same name.
  Value variableValue(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    fail("undefined variable: " + name);
  }

  // Changes the nearest variable in place. After {{$x := 1}}, an {{if}} body with {{$x = 2}}
  // leaves 2 behind, while {{$x := 2}} there adds an entry that the end of the block removes.
  void setVariable(const std::string& name, const Value& value) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = value;
        return;
      }
    }
    fail("undefined variable: " + name);
  }

  const Trees& trees_;
  const Functions& functions_;
  const Limits& limits_;
  std::string& out_;
  // Length of out at the start, the base for the output limit.
  size_t start_;
  std::string name_;
  // Stack of variables in declaration order; blocks remember its size and shrink it back to that.
  std::vector<std::pair<std::string, Value>> vars_;
  // The node being evaluated, used only for error messages. Evaluating a child overwrites it, so
  // code that may fail afterwards sets it again.
  const Node* at_ = nullptr;
  int depth_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace

Result<TextTemplate> TextTemplate::parse(const std::string& name, std::string_view source, Functions functions) {
  // The parser gets the names of all callable functions. "and" and "or" are added by hand because
  // State handles them itself.
  std::set<std::string> names = {"and", "or"};
  for (const auto& [n, _] : builtinFunctions()) names.insert(n);
  for (const auto& [n, _] : functions) names.insert(n);
  // Qualified, since inside this member the plain name would find TextTemplate::parse.
  auto trees = templates::parse(name, source, names);
  if (!trees) return trees.error();
  TextTemplate t;
  t.name_ = name;
  t.trees_ = std::make_shared<const Trees>(std::move(trees.value()));
  t.functions_ = std::make_shared<const Functions>(std::move(functions));
  return t;
}

Error TextTemplate::execute(std::string& out, const Value& data, const Limits& limits) const {
  auto root = trees_->find(name_);
  try {
    // The mutable state is local to this call; the trees and functions are only read, so
    // executions can share them.
    State state(*trees_, *functions_, limits, out);
    if (root == trees_->end()) {
      throw ExecError("template: " + quote(name_) + " is an incomplete or empty template");
    }
    state.run(name_, *root->second, data, 0);
  } catch (const ExecError& e) {
    return Error::make(e.what());
  }
  return Error();
}

}  // namespace pernu::templates
