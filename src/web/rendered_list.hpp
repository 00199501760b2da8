#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http/json_handler.hpp"

namespace pernu::web {

// A list answer kept between requests: when the store gives the same records again, the answer is
// the text written the last time, instead of hundreds of kilobytes of JSON written again (most of
// the cost of a large device list). The records are compared on every request, so the answer never
// holds what the store no longer does. Safe for use from any thread.
template <class R>
class RenderedList {
 public:
  JsonBody answer(std::vector<R> records) {
    std::shared_ptr<const Entry> last;
    {
      std::lock_guard lock(mu_);
      last = last_;
    }
    if (last && last->records == records) return jsonRendered(last->text);
    auto text = std::make_shared<const std::string>(renderJson(jsonListOf(records)));
    auto entry = std::make_shared<const Entry>(Entry{std::move(records), text});
    {
      std::lock_guard lock(mu_);
      last_ = std::move(entry);
    }
    return jsonRendered(std::move(text));
  }

 private:
  struct Entry {
    std::vector<R> records;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mu_;
  std::shared_ptr<const Entry> last_;
};

}  // namespace pernu::web
