#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pernu::testing {

// Lines written down by several threads, in the order they came.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain the text.
  size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pernu::testing
