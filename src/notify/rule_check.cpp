#include "notify/rule_check.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/duration.hpp"
#include "core/http_url.hpp"
#include "core/utf8.hpp"

namespace pernu {

namespace {

constexpr size_t kMaxTags = 50;
constexpr size_t kMaxAddresses = 50;
constexpr size_t kMaxText = 2048;

// The numbers of a version before its pre-release part, and whether it has one.
struct VersionParts {
  std::vector<int64_t> numbers;
  bool prerelease = false;
};

VersionParts versionParts(std::string_view text) {
  VersionParts parts;
  if (text.starts_with('v')) text.remove_prefix(1);
  size_t dash = text.find_first_of("-+");
  parts.prerelease = dash != std::string_view::npos && text[dash] == '-';
  text = text.substr(0, dash);
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || n < 0) break;
    parts.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

Error checkDuration(const char* what, const std::string& text) {
  if (text.empty()) return {};
  auto d = parseDuration(text);
  if (!d) return Error::make(std::string(what) + ": " + d.error().text());
  if (d.value() < Duration::zero()) return Error::make(std::string(what) + ": " + text + " is negative");
  return {};
}

// An address for an SMTP envelope and a To header: one mailbox, nothing a header could be split
// at or another recipient added with.
bool isAddress(const std::string& a) {
  size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != std::string::npos) {
    return false;
  }
  return std::none_of(a.begin(), a.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' || c == '\\' ||
           c == '(' || c == ')';
  });
}

// Trims every entry, drops empty ones, sorts and drops repeats.
void tidy(std::vector<std::string>& list) {
  for (auto& s : list) s = trimSpace(s);
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
  uniqueSortedStrings(list);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  VersionParts x = versionParts(a), y = versionParts(b);
  if (x.numbers.empty() != y.numbers.empty()) return x.numbers.empty() ? -1 : 1;
  size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    int64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.prerelease != y.prerelease) return x.prerelease ? -1 : 1;
  return 0;
}

bool isVersion(std::string_view text) {
  std::string_view rest = text.starts_with('v') ? text.substr(1) : text;
  std::string_view numbers = rest.substr(0, rest.find_first_of("-+"));
  if (numbers.empty() || numbers.front() == '.' || numbers.back() == '.') return false;
  size_t dots = size_t(std::count(numbers.begin(), numbers.end(), '.'));
  return versionParts(text).numbers.size() == dots + 1;
}

Result<NotificationRule> checkedRule(NotificationRule rule) {
  rule.Label = trimSpace(rule.Label);
  rule.Condition = trimSpace(rule.Condition);
  rule.For = trimSpace(rule.For);
  rule.Version = trimSpace(rule.Version);
  rule.Remind = trimSpace(rule.Remind);
  rule.Webhook = trimSpace(rule.Webhook);
  tidy(rule.Tags);
  tidy(rule.Email);
  if (rule.Label.empty()) return Error::make("label: empty");
  for (const std::string* text : {&rule.Label, &rule.Webhook, &rule.WebhookSecret}) {
    if (text->size() > kMaxText) return Error::make("a text is longer than 2048 bytes");
  }
  if (std::find(std::begin(kConditions), std::end(kConditions), rule.Condition) == std::end(kConditions)) {
    return Error::make("condition: \"" + rule.Condition +
                       "\" is none of offline, folder-not-in-sync, folder-errors, config-not-in-sync, "
                       "version-below, server");
  }
  if (rule.Tags.size() > kMaxTags) return Error::make("tags: more than 50");
  for (const auto& tag : rule.Tags) {
    if (tag.size() > 255) return Error::make("tags: a tag is longer than 255 bytes");
  }
  if (rule.Condition == "server" && !rule.Tags.empty()) return Error::make("tags: a server rule has no devices");
  if (Error e = checkDuration("for", rule.For)) return e;
  if (Error e = checkDuration("remind", rule.Remind)) return e;
  if (rule.Condition != "version-below" && !rule.Version.empty()) {
    return Error::make("version: only for the condition version-below");
  }
  if (!rule.Version.empty() && !isVersion(rule.Version)) {
    return Error::make("version: \"" + rule.Version + "\" is not a version such as v1.27.2");
  }
  if (rule.Email.size() > kMaxAddresses) return Error::make("email: more than 50 addresses");
  for (const auto& a : rule.Email) {
    if (!isAddress(a)) return Error::make("email: \"" + a + "\" is not an address");
  }
  if (!rule.Webhook.empty()) {
    bool schemed = rule.Webhook.starts_with("http://") || rule.Webhook.starts_with("https://");
    if (!schemed || !parseUrl(rule.Webhook)) {
      return Error::make("webhook: \"" + rule.Webhook + "\" is not an http or https URL");
    }
  }
  if (rule.Email.empty() && rule.Webhook.empty()) return Error::make("no channel: give email or webhook");
  return rule;
}

}  // namespace pernu
