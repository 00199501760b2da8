#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pernu::web {

// Slows down password guessing: each failed login of a user name, and each from a client address,
// within a while of the last one makes the next failure's answer come later, doubling up to a
// bound. A successful login forgets the user name's failures. Safe for concurrent use; the number
// of names and addresses it remembers is bounded.
class LoginBrake {
 public:
  struct Options {
    int freeFailures = 3;  // failures answered at once
    std::chrono::milliseconds firstDelay{500};
    std::chrono::milliseconds maxDelay{8000};
    std::chrono::seconds forgetAfter{900};  // failures this old no longer count
    size_t maxRemembered = 100000;
  };
  using Clock = std::chrono::steady_clock;

  LoginBrake() : LoginBrake(Options{}) {}
  explicit LoginBrake(Options options) : options_(options) {}

  // Records a failed login; how long to wait before answering it.
  std::chrono::milliseconds failed(const std::string& username, const std::string& address,
                                   Clock::time_point now = Clock::now());
  void succeeded(const std::string& username);

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
  };
  // Counts the failure for the key; the delay its count earns.
  std::chrono::milliseconds count(std::unordered_map<std::string, Failures>& map, const std::string& key,
                                  Clock::time_point now);

  Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Failures> byUser_;
  std::unordered_map<std::string, Failures> byAddress_;
};

}  // namespace pernu::web
