/*
 * Works out how long a failed login must wait, from recent failures counted per user name and per
 * address. failed and succeeded take the mutex; count relies on its caller holding it.
 */
#include "web/session/login_brake.hpp"

#include <algorithm>

namespace pernu::web {

std::chrono::milliseconds LoginBrake::count(std::unordered_map<std::string, Failures>& map, const std::string& key,
                                            Clock::time_point now) {
  auto found = map.find(key);
  if (found == map.end()) {
    if (map.size() >= options_.maxRemembered) {
      // The sweep over all entries runs only when the map is full.
      std::erase_if(map, [&](const auto& entry) { return now - entry.second.last > options_.forgetAfter; });
    }
    // Still full: this key goes uncounted (the other map may still count the guess).
    if (map.size() >= options_.maxRemembered) return std::chrono::milliseconds(0);
    found = map.emplace(key, Failures{}).first;
  }
  Failures& f = found->second;
  if (f.count > 0 && now - f.last > options_.forgetAfter) f.count = 0;
  // The cap keeps the counter from overflowing.
  f.count = std::min(f.count + 1, 1 << 20);
  f.last = now;
  int over = f.count - options_.freeFailures;
  if (over <= 0) return std::chrono::milliseconds(0);
  auto delay = options_.firstDelay;
  // Doubles per failure beyond the free ones. With 3 free, a first delay of 1 s and a maximum of
  // 10 s, failures 4 to 8 wait 1, 2, 4, 8 and 10 s.
  for (int i = 1; i < over && delay < options_.maxDelay; ++i) delay *= 2;
  return std::min(delay, options_.maxDelay);
}

std::chrono::milliseconds LoginBrake::failed(const std::string& username, const std::string& address,
                                             Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A token login has no name; its failures count for the address only.
  auto forUser = username.empty() ? std::chrono::milliseconds(0) : count(byUser_, username, now);
  auto forAddress = count(byAddress_, address, now);
  return std::max(forUser, forAddress);
}

void LoginBrake::succeeded(const std::string& username) {
  std::lock_guard lock(mu_);
  // The address keeps its count, so one good login does not wipe out failures against other names.
  byUser_.erase(username);
}

}  // namespace pernu::web
