#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "templates/parse_tree.hpp"
#include "templates/value.hpp"

namespace pernu::templates {

// A function that templates can call by name. An error fails the execution with "error calling
// NAME: ..."; arguments that are absent reach it as nil.
struct Function {
  size_t arity = 0;  // the number of arguments; the least number when variadic
  bool variadic = false;
  std::function<Result<Value>(std::span<const Value>)> call;
};
using Functions = std::map<std::string, Function>;

// What one execution may spend, so that no template exhausts the server.
struct Limits {
  size_t maxOutput = 16 << 20;        // bytes written
  int maxDepth = 100;                 // nested {{template}} calls
  uint64_t maxSteps = 10'000'000;     // nodes walked, commands run and range iterations
};

// A parsed template with its {{define}}d companions, ready to run any number of times, also from
// several threads at once.
class TextTemplate {
 public:
  // Parses the source under the name with the built-in functions and `functions` (which take
  // precedence). Errors read "template: NAME:LINE: message".
  static Result<TextTemplate> parse(const std::string& name, std::string_view source, Functions functions = {});

  // Runs the template with the data as dot and appends what it writes to out; on an error, out
  // holds what was written until then. Errors read
  // "template: NAME:LINE: executing "NAME" at <NODE>: message".
  Error execute(std::string& out, const Value& data, const Limits& limits = {}) const;

 private:
  std::string name_;
  std::shared_ptr<const Trees> trees_;
  std::shared_ptr<const Functions> functions_;
};

}  // namespace pernu::templates
