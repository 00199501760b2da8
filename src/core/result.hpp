#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace pernu {

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  // A default value: asio's awaitable machinery makes one before the real result arrives.
  Result() : v_(T{}) {}
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) { assert(std::get<Error>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace pernu
