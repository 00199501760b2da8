#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pernu::templates {

enum class NodeKind {
  list,      // children: the nodes in order
  text,      // text
  action,    // pipe: what to evaluate and print
  pipe,      // declared: variables set first; children: the commands joined by "|"
  command,   // children: the function or value, then its arguments
  function,  // text: the function's name
  field,     // names: the field chain (".A.B" gives A, B)
  variable,  // names: the variable, then its field chain ("$x.A" gives $x, A)
  chain,     // first: a parenthesised pipe; names: the fields applied to its value
  dot,
  nil,
  boolean,       // boolean
  number,        // text: the literal; floating or integer: its value
  string,        // text: the value, unquoted
  ifNode,        // pipe, list, elseList
  range,         // pipe, list, elseList
  with,          // pipe, list, elseList
  templateCall,  // text: the template's name; pipe (may be empty)
  breakNode,
  continueNode,
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind;
  int line = 0;
  std::string text;
  std::vector<std::string> names;
  std::vector<NodePtr> children;
  std::vector<std::string> declared;  // pipe: the variables it declares or assigns
  bool assigns = false;               // pipe: "=" (assign existing variables) rather than ":="
  bool boolean = false;
  bool floating = false;  // number: a floating-point constant (a ".", an exponent) rather than an integer
  int64_t integer = 0;
  double real = 0;
  NodePtr first, pipe, list, elseList;
};

// The named templates of one source: the main one under its name, and every {{define}} and
// {{block}}. An empty definition does not replace an existing one.
using Trees = std::map<std::string, NodePtr>;

// Parses the source as the template `name`. Functions not in `functions` are parse errors, as are
// undefined variables. Errors read "template: NAME:LINE: message".
Result<Trees> parse(const std::string& name, std::string_view source, const std::set<std::string>& functions);

}  // namespace pernu::templates
