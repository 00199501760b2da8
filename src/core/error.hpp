#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pernu {

// An error value: a text, optionally wrapping the error that caused it. A default-constructed
// Error means "no error". Copies share one immutable node, so shared error values created once
// at start can be compared by identity with is(), which also looks through wrapped causes.
class Error {
 public:
  Error() = default;

  // A new, distinct error value.
  static Error make(std::string text);
  // "context: cause", keeping the cause reachable for is(). Wrapping no error gives no error.
  static Error wrap(const Error& cause, std::string_view context);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  // True when this error or one of the causes it wraps is the very value `target`.
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace pernu
