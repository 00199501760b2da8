/*
 * Builds, navigates and converts the values templates work with. Scalars, lists and host records
 * are held in the value itself, while a JSON object or array is held as a path of steps from the
 * tree's root. json() starts such a path, element() and member() extend it by one step, and
 * asJson() walks it again at each use, so size(), keys() and toJson() see the tree as it is now. A
 * path that no longer leads to a node of the same kind reads as empty.
 */
#include "templates/value.hpp"

#include <nlohmann/json.hpp>

namespace pernu::templates {

Value Value::nil() {
  Value v;
  v.kind_ = Kind::nil;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

Value Value::integer(int64_t i) {
  Value v;
  v.kind_ = Kind::integer;
  v.i_ = i;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind_ = Kind::floating;
  v.d_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.s_ = std::move(s);
  return v;
}

// The items sit behind a shared pointer to const, so copies of the value share one vector that
// cannot change under them. The type name goes into s_, the field that holds the text of a string
// value.
Value Value::list(std::vector<Value> items, std::string typeName) {
  Value v;
  v.kind_ = Kind::list;
  v.list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  v.s_ = std::move(typeName);
  return v;
}

Value Value::host(std::shared_ptr<const HostObject> object) {
  Value v;
  v.kind_ = Kind::host;
  v.host_ = std::move(object);
  return v;
}

Value Value::json(nlohmann::json& root) {
  return node(root, std::make_shared<const JsonPath>(JsonPath{&root, nullptr, "", 0}));
}

// Objects and arrays keep the path; for the other types the content is copied out and the path
// dropped, so a later change to the tree does not show in them.
Value Value::node(nlohmann::json& node, std::shared_ptr<const JsonPath> path) {
  switch (node.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return nil();
    case nlohmann::json::value_t::boolean:
      return boolean(node.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      return floating(node.get<double>());
    case nlohmann::json::value_t::string:
      return string(node.get<std::string>());
    case nlohmann::json::value_t::binary:
      return nil();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      Value v;
      v.kind_ = node.is_array() ? Kind::jsonArray : Kind::jsonObject;
      v.path_ = std::move(path);
      return v;
    }
  }
  return nil();
}

namespace {

// Follows a path from the root; null when a step is no longer there.
template <class Path>
nlohmann::json* follow(const Path& path) {
  // Recursion goes up to the root first and takes the steps on the way back: for root["a"][2], the
  // root is found, then "a", then position 2. The type is a template parameter because JsonPath is
  // private to Value and cannot be named here.
  if (!path.parent) return path.root;
  nlohmann::json* parent = follow(*path.parent);
  if (!parent) return nullptr;
  if (parent->is_object()) {
    // find() leaves the tree alone, whereas operator[] would insert a null member for an absent
    // key.
    auto found = parent->find(path.key);
    return found == parent->end() ? nullptr : &*found;
  }
  // The bound is tested first, since operator[] on a mutable array grows it to reach the index.
  if (parent->is_array() && path.index < parent->size()) return &(*parent)[path.index];
  return nullptr;
}

}  // namespace

nlohmann::json* Value::asJson() const {
  if (!path_) return nullptr;
  nlohmann::json* node = follow(*path_);
  // The node must still be of the kind recorded when the value was made. An object replaced by
  // another object is accepted and its new content read; one replaced by an array or a number
  // gives null.
  if (!node || node->is_object() != (kind_ == Kind::jsonObject) || node->is_array() != (kind_ == Kind::jsonArray)) {
    return nullptr;
  }
  return node;
}

size_t Value::size() const {
  switch (kind_) {
    case Kind::list:
      return list_->size();
    case Kind::jsonArray:
    case Kind::jsonObject: {
      auto* node = asJson();
      return node ? node->size() : 0;
    }
    case Kind::string:
      return s_.size();
    default:
      return 0;
  }
}

Value Value::element(size_t index) const {
  if (kind_ == Kind::list) return index < list_->size() ? (*list_)[index] : Value();
  auto* node = asJson();
  if (!node || index >= node->size()) return Value();
  // The child's path shares this value's path as its parent, so going deeper adds one step instead
  // of copying the chain. path_ is set here, as asJson() returned a node.
  return Value::node((*node)[index], std::make_shared<const JsonPath>(JsonPath{path_->root, path_, "", index}));
}

std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  auto* node = asJson();
  if (!node || !node->is_object()) return out;
  out.reserve(node->size());
  for (const auto& [key, _] : node->items()) out.push_back(key);
  return out;
}

// An absent key gives a missing value, while a key present with null gives nil; isMissing() tells
// them apart.
Value Value::member(const std::string& key) const {
  auto* node = asJson();
  if (!node || !node->is_object()) return Value();
  auto found = node->find(key);
  if (found == node->end()) return Value();
  return Value::node(*found, std::make_shared<const JsonPath>(JsonPath{path_->root, path_, key, 0}));
}

std::string Value::typeName() const {
  switch (kind_) {
    case Kind::missing:
    case Kind::nil:
      return "<nil>";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::floating:
      return "float64";
    case Kind::string:
      return "string";
    case Kind::list:
      return s_;
    case Kind::jsonArray:
      return "[]interface {}";
    case Kind::jsonObject:
      return "map[string]interface {}";
    case Kind::host:
      return host_->typeName();
  }
  return "";
}

nlohmann::json Value::toJson() const {
  switch (kind_) {
    case Kind::missing:
    case Kind::nil:
      return nullptr;
    case Kind::boolean:
      return b_;
    case Kind::integer:
      // Written as a double to match the numbers read from a tree, so 3 is stored as 3.0.
      return double(i_);
    case Kind::floating:
      return d_;
    case Kind::string:
      return s_;
    case Kind::list: {
      auto out = nlohmann::json::array();
      for (const auto& item : *list_) out.push_back(item.toJson());
      return out;
    }
    case Kind::jsonArray:
    case Kind::jsonObject: {
      auto* node = asJson();
      // A deep copy, detached from the tree; null when the path leads nowhere any more.
      return node ? *node : nlohmann::json();
    }
    case Kind::host:
      return host_->toJson();
  }
  return nullptr;
}

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::missing:
    case Value::Kind::nil:
      return false;
    case Value::Kind::boolean:
      return v.asBool();
    case Value::Kind::integer:
      return v.asInt() != 0;
    case Value::Kind::floating:
      return v.asDouble() != 0;
    case Value::Kind::string:
    case Value::Kind::list:
    case Value::Kind::jsonArray:
    case Value::Kind::jsonObject:
      // A reference whose node is gone has size 0 and so counts as false.
      return v.size() != 0;
    case Value::Kind::host:
      return true;
  }
  return false;
}

}  // namespace pernu::templates
