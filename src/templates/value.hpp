#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace pernu::templates {

class Value;

// A record the host offers to templates (the render context, a device): its fields and methods
// by name, its plain text form and its JSON form.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual std::string typeName() const = 0;
  // The field or the result of the method called with the arguments; nullopt when the record has
  // no member of that name. Wrong arguments are errors.
  virtual std::optional<Result<Value>> member(const std::string& name, std::span<const Value> args) const = 0;
  virtual std::string text() const = 0;
  virtual nlohmann::json toJson() const = 0;
};

// A value seen by a template. Objects and arrays of a JSON tree are referenced, not copied, so
// that a template reads (and the `set` function changes) the very configuration being built; the
// tree must outlive the execution. A reference is the path from the tree's root, followed at each
// use, so a value whose node a change replaced or removed reads as empty instead of pointing into
// freed memory. Numbers of JSON trees are doubles, as a JSON reader that keeps every number in a
// double gives them.
class Value {
 public:
  enum class Kind {
    missing,  // no value at all: a map key that is not there, the end of a pipeline yielding nil
    nil,
    boolean,
    integer,
    floating,
    string,
    list,        // values made by the host or by functions
    jsonArray,   // an array inside a JSON tree
    jsonObject,  // an object inside a JSON tree
    host,
  };

  Value() = default;
  static Value nil();
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value floating(double d);
  static Value string(std::string s);
  // typeName names the list in messages, such as "[]string".
  static Value list(std::vector<Value> items, std::string typeName = "[]interface {}");
  static Value host(std::shared_ptr<const HostObject> object);
  // The root of a JSON tree: null, booleans, numbers and strings become values of their own;
  // objects and arrays stay references into the tree.
  static Value json(nlohmann::json& root);

  Kind kind() const { return kind_; }
  bool isMissing() const { return kind_ == Kind::missing; }
  bool asBool() const { return b_; }
  int64_t asInt() const { return i_; }
  double asDouble() const { return d_; }
  const std::string& asString() const { return s_; }
  const HostObject& asHost() const { return *host_; }
  // The referenced object or array; null when the tree no longer has it.
  nlohmann::json* asJson() const;

  // Lists and JSON arrays, JSON objects and strings have a length.
  bool isList() const { return kind_ == Kind::list || kind_ == Kind::jsonArray; }
  size_t size() const;
  // The element of a list or JSON array.
  Value element(size_t index) const;
  // The member names of a JSON object in ascending byte order, and a member (missing if absent).
  std::vector<std::string> keys() const;
  Value member(const std::string& key) const;

  // Go's type names, as messages show them: "string", "int", "float64", "[]interface {}", ...
  std::string typeName() const;
  // The value as a configuration object would hold it.
  nlohmann::json toJson() const;

 private:
  Kind kind_ = Kind::missing;
  bool b_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;  // the string, or the type name of a list
  std::shared_ptr<const std::vector<Value>> list_;
  std::shared_ptr<const HostObject> host_;

  struct JsonPath {
    nlohmann::json* root;
    std::shared_ptr<const JsonPath> parent;  // none for the root
    std::string key;                         // the member name in an object parent
    size_t index = 0;                        // the position in an array parent
  };
  static Value node(nlohmann::json& node, std::shared_ptr<const JsonPath> path);
  std::shared_ptr<const JsonPath> path_;
};

// The truth of a value as conditions see it: false, 0, nil, missing and empty strings, lists and
// maps are false; everything else is true.
bool truth(const Value& v);

}  // namespace pernu::templates
