/*
 * Builds errors as chains of immutable shared nodes, where wrapping adds a node in front and
 * identity is the node's address.
 */
#include "core/error.hpp"

namespace pernu {

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::text() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

bool Error::is(const Error& target) const {
  // No error matches only no error.
  if (!target) return !node_;
  // Compares addresses, so two errors made from equal texts stay different.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace pernu
