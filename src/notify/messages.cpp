#include "notify/messages.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/version.hpp"

namespace pernu {

namespace {

using nlohmann::json;

// The text with every control character as a space.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// A header value: as it is when ASCII, else RFC 2047 encoded words of whole UTF-8 characters.
std::string headerText(const std::string& text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return text;
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + 45);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64Encode(std::string_view(text).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string rfc5322Date(const Time& at) {
  std::time_t t = at.unixSeconds;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return out;
}

bool serverRule(const Notification& n) { return n.rule.Condition == "server"; }

// "3 devices" or "1 device"; for the server, its problems.
std::string subjectCount(const Notification& n) {
  std::string noun = serverRule(n) ? "problem" : "device";
  return std::to_string(n.subjects.size()) + " " + noun + (n.subjects.size() == 1 ? "" : "s");
}

}  // namespace

std::string webhookBody(const Notification& n) {
  json devices = json::array(), problems = json::array();
  size_t listed = std::min(n.subjects.size(), kWebhookSubjects);
  for (size_t i = 0; i < listed; ++i) {
    const Subject& s = n.subjects[i];
    if (serverRule(n)) {
      problems.push_back({{"problem", s.id}, {"text", s.label}});
      continue;
    }
    json d = {{"deviceID", s.id}, {"label", s.label}};
    if (s.since) d["since"] = s.since->rfc3339();
    devices.push_back(std::move(d));
  }
  json body = {{"rule", {{"id", n.rule.ID}, {"label", n.rule.Label}, {"condition", n.rule.Condition}}},
               {"state", n.state},
               {"devices", devices},
               {"more", n.subjects.size() - listed},
               {"at", n.at.rfc3339()},
               {"reminder", n.reminder},
               {"test", n.test}};
  if (serverRule(n)) body["problems"] = problems;
  return body.dump();
}

std::string webhookSignature(const std::string& secret, const std::string& body) {
  return "sha256=" + hmacSha256Hex(secret, body);
}

std::string mailMessage(const std::string& from, const std::string& to, const std::string& consoleURL,
                        const Notification& n) {
  std::string label = oneLine(n.rule.Label);
  std::string what = n.test ? "TEST" : n.state == "firing" ? (n.reminder ? "STILL FIRING" : "FIRING") : "RESOLVED";
  std::string subject = "[Pernu] " + what + ": " + label + (n.test ? "" : " (" + subjectCount(n) + ")");
  std::string text;
  if (n.test) {
    text = "This is a test of the notification rule \"" + label + "\" (" + n.rule.Condition +
           "), sent from Pernu at an operator's request.\n";
  } else {
    text = "The notification rule \"" + label + "\" (" + n.rule.Condition +
           (n.rule.For.empty() ? "" : ", for " + oneLine(n.rule.For)) + ") " +
           (n.state == "firing" ? "fires" : "has resolved") + " for " + subjectCount(n) + ":\n\n";
    size_t listed = std::min(n.subjects.size(), kMailSubjects);
    for (size_t i = 0; i < listed; ++i) {
      const Subject& s = n.subjects[i];
      text += "  " + (serverRule(n) ? s.id + ": " + oneLine(s.label)
                                    : (s.label.empty() ? s.id : oneLine(s.label) + " (" + s.id + ")"));
      if (s.since && n.state == "firing") text += ", since " + s.since->rfc3339();
      text += "\n";
    }
    if (n.subjects.size() > listed) text += "  and " + std::to_string(n.subjects.size() - listed) + " more\n";
  }
  if (!consoleURL.empty()) text += "\n" + consoleURL + "/#notifications\n";
  return "Subject: " + headerText(subject) + "\nFrom: Pernu <" + from + ">\nTo: " + to +
         "\nDate: " + rfc5322Date(n.at) +
         "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit"
         "\nX-Pernu-Version: " + std::string(kVersion) + "\n\n" + text;
}

}  // namespace pernu
